#pragma once
// The system credential store: secrets kept under a service and an account.
//
// Secrets pass through here and nowhere else: they are never put into a file, a log or an
// error text. Error texts are the store's own and name no secret.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace quorvelin {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under (service, account), or nothing when there is no entry.
    // Failure: the store cannot be read.
    virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;

    // Stores `secret` under (service, account), replacing an earlier entry.
    virtual Status store(std::string_view service, std::string_view account, std::string_view secret) = 0;

    // Deletes the entry of (service, account); an entry that does not exist is no error.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// A store held in memory, for tests. `fail_with` makes every later call fail with that text,
// as a store that does not answer.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Status store(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;

    void fail_with(std::string text);
    // Number of entries held.
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::optional<std::string> failure_;
};

// The Secret Service of the desktop session (GNOME Keyring, KWallet) through libsecret.
// Entries go into the default collection, labelled with the service and the account. A store
// or delete that fails gives the library's text followed by kSecretServiceRemedyText.
// What a machine without a desktop session needs for the Secret Service, after the text of a
// failed store or delete.
inline constexpr std::string_view kSecretServiceRemedyText =
    "（密钥保存在 Secret Service 中，需要会话总线和已解锁的密钥环；没有桌面会话时，可在 dbus-run-session "
    "中用 gnome-keyring-daemon --unlock 解锁密钥环后再启动，详见 README）";

class SecretServiceStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Status store(std::string_view service, std::string_view account, std::string_view secret) override;
    Status remove(std::string_view service, std::string_view account) override;
};

// Starts, while the system still starts threads, the threads that the Secret Service's library
// makes once and keeps: GLib's worker thread and a first thread of its pool (kept from then on
// when idle), and with a session bus the D-Bus connection's thread, with the library's
// connection to the service and its session, which it keeps. A credential call made later
// under a thread limit then answers, with the store's error at worst, where the library would
// otherwise end the process for want of a thread. Without a session bus (no bus address, no
// "bus" socket in the runtime folder) nothing connects to a bus or starts one. Called once at
// start-up; returns when done, whatever the service answered.
void warm_up_secret_service();

// The platform's credential store.
std::unique_ptr<CredentialStore> make_system_credential_store();

}  // namespace quorvelin
