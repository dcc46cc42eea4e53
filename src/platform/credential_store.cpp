#include "platform/credential_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <string>

namespace quorvelin {

// ---- In memory ----

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return make_error(*failure_);
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::store(std::string_view service, std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (failure_) return make_error(*failure_);
    entries_[{std::string(service), std::string(account)}] = std::string(secret);
    return ok_status();
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    if (failure_) return make_error(*failure_);
    entries_.erase({std::string(service), std::string(account)});
    return ok_status();
}

void MemoryCredentialStore::fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// ---- Secret Service ----

namespace {

// Entries are found by two attributes, as a keychain finds them by service and account.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "cn.pemtra.quorvelin.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Takes the library's error and gives its text.
Error take_gerror(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return make_error(std::move(text));
}

// A failed store or delete: the library's text and what the machine needs.
Error with_remedy(Error error) {
    return make_error(std::move(error.message) + std::string(kSecretServiceRemedyText));
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::read(std::string_view service, std::string_view account) {
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                            s.c_str(), "account", a.c_str(), nullptr);
    if (error != nullptr) {
        if (value != nullptr) secret_value_unref(value);
        return take_gerror(error);
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::in_place, bytes, length);
    secret_value_unref(value);
    return out;
}

Status SecretServiceStore::store(std::string_view service, std::string_view account, std::string_view secret) {
    const std::string s(service);
    const std::string a(account);
    const std::string label = s + " " + a;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                          nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return with_remedy(take_gerror(error));
    if (!stored) return with_remedy(make_error("the secret was not stored"));
    return ok_status();
}

Status SecretServiceStore::remove(std::string_view service, std::string_view account) {
    const std::string s(service);
    const std::string a(account);
    GError* error = nullptr;
    // Returns false without an error when there was nothing to delete.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (error != nullptr) return with_remedy(take_gerror(error));
    return ok_status();
}

namespace {

void return_at_once(GTask* task, gpointer, gpointer, GCancellable*) { g_task_return_boolean(task, TRUE); }

// Where GLib finds the session bus: the address in the environment, else the "bus" socket of
// the runtime folder. Anything else it would have to start.
bool session_bus_known() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') return true;
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

void warm_up_secret_service() {
    // A D-Bus connection is set up on a thread of GLib's pool: one that stays when idle is there
    // for it later, rather than one that would have to start then.
    g_thread_pool_set_max_idle_time(0);
    // The pool's first thread, and GLib's worker thread, which the pool starts with it.
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_run_in_thread_sync(task, return_at_once);
    g_object_unref(task);
    if (!session_bus_known()) return;
    // A look-up of an entry no one stores (an empty service and account) connects the library
    // to the service as every later call does; a service that does not answer leaves nothing.
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service", "",
                                                            "account", "", nullptr);
    if (value != nullptr) secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
}

std::unique_ptr<CredentialStore> make_system_credential_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quorvelin
