/*
 * Reads and writes the object-storage settings, keeping the two secret keys in the credential
 * store. Loading parses the settings file, refusing invalid UTF-8, repeated keys or a bad record,
 * falls back to the defaults, and then lays each secret the store holds over the file's value.
 * Storing writes or deletes each secret first and only then writes the file with the secrets
 * blanked, so a store failure leaves the file untouched. The key tuple drives both reading and
 * writing, so its order is the file's key order.
 */
#include "cloud/cloud_settings.h"

#include <optional>
#include <tuple>
#include <vector>

#include "common/atomic_file.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/json_write.h"
#include "common/record_key_list.h"
#include "common/record_shape.h"
#include "common/utf8.h"
#include "platform/credential_store.h"
#include "platform/manifest.h"

namespace quorvelin {

// The provider as its name, "qiniu" or "cos".
template <>
struct RecordValueForm<StorageProvider> {
    // Lets the record reader and writer handle the provider field through the same functions the
    // public interface uses.
    static Result<StorageProvider> read(const Json& value) { return read_storage_provider(value); }
    static OrderedJson write(StorageProvider provider) { return std::string(storage_provider_text(provider)); }
};

namespace {

// The file's keys in declaration order; each may be left out and then keeps its default.
constexpr auto kSettingsKeys = std::tuple{
    record_key("provider", &CloudSettings::provider, kMayBeAbsent),
    record_key("keyPrefix", &CloudSettings::keyPrefix, kMayBeAbsent),
    record_key("qiniuAccessKey", &CloudSettings::qiniuAccessKey, kMayBeAbsent),
    record_key("qiniuSecretKey", &CloudSettings::qiniuSecretKey, kMayBeAbsent),
    record_key("qiniuBucket", &CloudSettings::qiniuBucket, kMayBeAbsent),
    record_key("qiniuDomain", &CloudSettings::qiniuDomain, kMayBeAbsent),
    record_key("qiniuZone", &CloudSettings::qiniuZone, kMayBeAbsent),
    record_key("cosSecretId", &CloudSettings::cosSecretId, kMayBeAbsent),
    record_key("cosSecretKey", &CloudSettings::cosSecretKey, kMayBeAbsent),
    record_key("cosBucket", &CloudSettings::cosBucket, kMayBeAbsent),
    record_key("cosRegion", &CloudSettings::cosRegion, kMayBeAbsent),
    record_key("cosDomain", &CloudSettings::cosDomain, kMayBeAbsent),
};

constexpr std::string_view kProviderExpected = "`qiniu` or `cos`";

// Names match exactly and case-sensitively; any other text, the empty one included, fails naming
// the expected variants.
Result<StorageProvider> provider_from_name(const std::string& name) {
    if (name == "qiniu") return StorageProvider::qiniu;
    if (name == "cos") return StorageProvider::cos;
    return make_error("unknown variant `" + name + "`, expected " + std::string(kProviderExpected));
}

// Where each secret field lives in the credential store.
struct SecretField {
    std::string_view account;
    // A pointer to member, so one loop can read or write either secret field of any settings
    // value.
    std::string CloudSettings::*member;
};

const SecretField kSecretFields[] = {
    {kQiniuSecretKeyAccount, &CloudSettings::qiniuSecretKey},
    {kCosSecretKeyAccount, &CloudSettings::cosSecretKey},
};

// Splices the store's text into the pattern at its placeholder, relying on the pattern holding
// "{}".
std::string unavailable_text(const std::string& store_text) {
    const std::string_view pattern = kCredentialStoreUnavailableText;
    const std::size_t at = pattern.find("{}");
    std::string out(pattern.substr(0, at));
    out.append(store_text).append(pattern.substr(at + 2));
    return out;
}

// The file's value, or nothing when it is missing, unreadable or not settings.
std::optional<CloudSettings> read_settings_file(const std::filesystem::path& file) {
    auto text = read_whole_file(file);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // The settings' own keys are unique; a value of a key the reader skips may repeat keys.
    static const RecordShape kSettingsShape;
    auto value = parse_json(*text);
    // A file that names a settings key twice is refused as a whole, like one that does not parse.
    if (!value || repeated_record_key(*text, kSettingsShape)) return std::nullopt;
    auto settings = read_cloud_settings(*value);
    if (!settings) return std::nullopt;
    return std::move(settings).value();
}

}  // namespace

CloudSettings cloud_settings_default() {
    CloudSettings out;
    // Only cosRegion differs from the per-field defaults, so a missing file gives "ap-guangzhou"
    // while a file holding "{}" gives an empty region.
    out.cosRegion = "ap-guangzhou";
    return out;
}

std::string_view storage_provider_text(StorageProvider provider) {
    return provider == StorageProvider::qiniu ? "qiniu" : "cos";
}

Result<StorageProvider> read_storage_provider(const Json& value) {
    if (value.is_string()) return provider_from_name(value.get<std::string>());
    if (value.is_object()) {
        // The tagged form, such as {"cos": null}; an object with no keys or with two fails before
        // any name is looked at.
        if (value.size() != 1) return make_error(invalid_value_text("map", "map with a single key"));
        auto it = value.begin();
        auto provider = provider_from_name(it.key());
        if (!provider) return provider;
        if (!it.value().is_null()) return make_error(invalid_type_text(it.value(), "unit variant"));
        return provider;
    }
    return make_error(invalid_type_text(value, "enum StorageProvider"));
}

Result<CloudSettings> read_cloud_settings(const Json& value) {
    return read_record_keys<CloudSettings>(value, "CloudSettings", kSettingsKeys);
}

OrderedJson cloud_settings_json(const CloudSettings& s) { return record_json(s, kSettingsKeys); }

CloudSettings load_cloud_settings(const std::filesystem::path& folder, CredentialStore* credentials) {
    // Any failure to read the file yields the whole default, never a partly read value.
    CloudSettings settings =
        read_settings_file(folder / kCloudSettingsFileName).value_or(cloud_settings_default());
    // Without a store, the secret fields are returned as the file holds them.
    if (credentials != nullptr) {
        for (const auto& secret : kSecretFields) {
            auto stored = credentials->read(kAppIdentifier, secret.account);
            // No entry, or a store that cannot be read: the file's value stays.
            if (stored && stored->has_value()) settings.*secret.member = std::move(**stored);
        }
    }
    return settings;
}

Status store_cloud_settings(const std::filesystem::path& folder, const CloudSettings& settings,
                            CredentialStore* credentials) {
    if (auto made = create_folders(folder); !made) return made;

    for (const auto& secret : kSecretFields) {
        // Without a store nothing is written at all: the check fails on the first secret, before
        // the file.
        if (credentials == nullptr) return make_error(unavailable_text("no credential store"));
        const std::string& value = settings.*secret.member;
        // An empty key deletes the entry so that a later load does not bring back the old secret.
        Status done = value.empty() ? credentials->remove(kAppIdentifier, secret.account)
                                    : credentials->store(kAppIdentifier, secret.account, value);
        // Only the store's text is passed on, so the secret value never enters the error.
        if (!done) return make_error(unavailable_text(done.error()));
    }

    // A copy with both secrets cleared is written, so the file never carries them even after the
    // store has just saved them.
    CloudSettings plain = settings;
    for (const auto& secret : kSecretFields) (plain.*secret.member).clear();
    return write_file_atomically(folder / kCloudSettingsFileName, write_json_pretty(cloud_settings_json(plain)));
}

}  // namespace quorvelin
