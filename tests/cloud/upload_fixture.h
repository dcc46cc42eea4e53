#pragma once
// The local object store (tests/fixtures/object_store_server.py) and the means to drive it:
// its configuration, its state, and the upload command run through the dispatcher.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "fixtures/command_call.h"
#include "fixtures/python_server.h"
#include "platform/https_client.h"

namespace quorvelin::test {

// The object store, started once for a test program.
class ObjectStore {
public:
    ObjectStore() : server_("object_store_server.py") {}

    int port() const { return server_.port(); }
    std::string port_text() const { return server_.port_text(); }
    const std::string& ca_file() const { return server_.ca_file(); }
    // "localhost:PORT": the Qiniu upload domain and the COS domain of the tests.
    std::string domain() const { return "localhost:" + port_text(); }

    // Replaces the configuration; empties the store, the log and the counts.
    void configure(const nlohmann::json& config) { post("/_control/config", config); }
    void fail_keys(const nlohmann::json& failures) { post("/_control/fail", failures); }
    // With "hold" in the configuration: waits until `count` uploads are held unanswered (the
    // store gives up after a minute), and answers them all.
    void await_held(int count) { post("/_control/await-held", {{"count", count}}); }
    void release() { post("/_control/release", nlohmann::json::object()); }

    nlohmann::json state() {
        HttpRequest r;
        r.url = "https://localhost:" + port_text() + "/_control/state";
        return nlohmann::json::parse(send(r));
    }

private:
    void post(const std::string& path, const nlohmann::json& body) {
        HttpRequest r;
        r.method = "POST";
        r.url = "https://localhost:" + port_text() + path;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body.dump();
        send(r);
    }
    std::string send(const HttpRequest& r) {
        ScopedEnv ca("QUORVELIN_CA_FILE", ca_file());
        HttpsClient client;
        auto response = client.send(r);
        if (!response || response->status != 200) {
            ADD_FAILURE() << "control request failed: " << (response ? response->body : response.error());
            return "{}";
        }
        return response->body;
    }

    PythonServer server_;
};

// A call run on its own thread while the store holds some of its requests unanswered.
// Whatever a test asserts meanwhile, the held requests are answered and the thread waited for
// when it goes out of scope; join() does both at a chosen point.
class HeldCall {
public:
    template <typename Call>
    HeldCall(ObjectStore& store, Call call) : store_(store), thread_(std::move(call)) {}
    HeldCall(const HeldCall&) = delete;
    HeldCall& operator=(const HeldCall&) = delete;
    ~HeldCall() { join(); }

    void join() {
        if (!thread_.joinable()) return;
        store_.release();
        thread_.join();
    }

private:
    ObjectStore& store_;
    std::thread thread_;
};

inline void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Bytes that look like a small tile, different for every seed.
inline std::string tile_bytes(int seed, std::size_t size = 700) {
    std::string out = std::string("\x89PNG\r\n\x1a\n", 8);
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed) * 7919u;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out.push_back(static_cast<char>(x & 0xFF));
    }
    return out;
}

inline std::string base64_decode(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        buffer = (buffer << 6) | static_cast<unsigned int>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

struct UploadCall {
    CommandReply reply;
    std::vector<nlohmann::json> events;  // "cloud-upload-progress" payloads in arrival order
    std::vector<std::string> event_texts;
};

// Runs upload_output_dir through the dispatcher and waits for its reply; `more` holds further
// arguments (the upload's name).
inline UploadCall call_upload(const nlohmann::json& req, CommandEnv env,
                              const nlohmann::json& more = nlohmann::json::object()) {
    RecordingSink sink;
    env.events = &sink;
    Json args = Json::parse(more.dump());
    args["req"] = Json::parse(req.dump());
    UploadCall call;
    call.reply = call_command("upload_output_dir", args, env);
    std::lock_guard lock(sink.mutex);
    for (const auto& [name, payload] : sink.events) {
        EXPECT_EQ(name, "cloud-upload-progress");
        call.events.push_back(nlohmann::json::parse(payload));
        call.event_texts.push_back(payload);
    }
    return call;
}

}  // namespace quorvelin::test
