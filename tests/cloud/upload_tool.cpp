// One upload in a process of its own, for the tests that run it under a memory limit and
// measure what it takes:
//     cloud_upload_tool DATA_FOLDER OUTPUT_DIR KEY_PREFIX SETTINGS_JSON
// stores the settings (their secret keys in a credential store of the process's own) in
// DATA_FOLDER, runs the upload (services and CA file from the environment, as in the
// application) and prints its reply as JSON, or "error: " and the upload's text. Exit code 0 for
// a reply, 1 for an upload that ended with its text, 2 for anything else.

#include <cstdio>
#include <string>

#include "cloud/cloud_settings.h"
#include "cloud/output_upload.h"
#include "common/json.h"
#include "platform/credential_store.h"
#include "platform/https_init.h"

int main(int argc, char** argv) {
    using namespace quorvelin;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER OUTPUT_DIR KEY_PREFIX SETTINGS_JSON\n", argv[0]);
        return 2;
    }
    https_global_init();
    const std::filesystem::path data = argv[1];
    MemoryCredentialStore credentials;
    auto settings = read_cloud_settings(Json::parse(argv[4]));
    if (!settings) {
        std::fprintf(stderr, "settings: %s\n", settings.error().c_str());
        return 2;
    }
    if (auto stored = store_cloud_settings(data, *settings, &credentials); !stored) {
        std::fprintf(stderr, "settings: %s\n", stored.error().c_str());
        return 2;
    }
    UploadOutputRequest request;
    request.outputDir = argv[2];
    request.keyPrefix = std::string(argv[3]);
    auto result = run_upload(data, request, &credentials, nullptr);
    if (!result) {
        std::printf("error: %s\n", result.error().c_str());
        return 1;
    }
    std::printf("%s\n", upload_result_json(*result).dump().c_str());
    return 0;
}
