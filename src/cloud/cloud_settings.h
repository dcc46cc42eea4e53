#pragma once
// The object-storage settings: where a finished output folder is published.
//
// They live in "cloud_settings.json" in the application data folder, except the two secret
// keys, which live in the system credential store under the application's identifier and
// the field's name. Reading never fails: whatever cannot be read gives the defaults.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

class CredentialStore;

enum class StorageProvider { qiniu, cos };

// Field values here are the per-field defaults, taken when a key is absent; the whole
// default (cloud_settings_default) differs in `cosRegion`.
struct CloudSettings {
    StorageProvider provider = StorageProvider::cos;
    std::string keyPrefix;
    std::string qiniuAccessKey;
    std::string qiniuSecretKey;
    std::string qiniuBucket;
    std::string qiniuDomain;
    std::string qiniuZone = "z0";
    std::string cosSecretId;
    std::string cosSecretKey;
    std::string cosBucket;
    std::string cosRegion;
    std::string cosDomain;
};

inline constexpr std::string_view kCloudSettingsFileName = "cloud_settings.json";
inline constexpr std::string_view kQiniuSecretKeyAccount = "qiniuSecretKey";
inline constexpr std::string_view kCosSecretKeyAccount = "cosSecretKey";
// The text of a store that refuses to store or delete ("{}": the store's own text).
inline constexpr std::string_view kCredentialStoreUnavailableText = "系统凭据存储不可用：{}";

// provider cos, qiniuZone "z0", cosRegion "ap-guangzhou", every other field empty.
CloudSettings cloud_settings_default();

// "qiniu" or "cos".
std::string_view storage_provider_text(StorageProvider provider);

// Reads a provider: the text "qiniu" or "cos", or an object with exactly one of these keys
// whose value is null. Failure: the reader's text.
Result<StorageProvider> read_storage_provider(const Json& value);

// Reads settings from an object or an array of fields (absent fields take their per-field
// defaults). Failure: the reader's text, naming the record "struct CloudSettings".
Result<CloudSettings> read_cloud_settings(const Json& value);

// The twelve fields in declaration order, secret keys included.
OrderedJson cloud_settings_json(const CloudSettings& settings);

// The settings read from "cloud_settings.json" in `folder`, with each secret key taken from
// `credentials` where it holds an entry. Never fails. `credentials` may be null.
CloudSettings load_cloud_settings(const std::filesystem::path& folder, CredentialStore* credentials);

// Stores the secret keys in `credentials` (an empty key deletes its entry) and then writes
// "cloud_settings.json" into `folder`, creating the folder, with both secret fields empty.
// A store that fails stops before the file is written. Failure: the system's or the store's
// error text, never holding a secret.
Status store_cloud_settings(const std::filesystem::path& folder, const CloudSettings& settings,
                            CredentialStore* credentials);

}  // namespace quorvelin
