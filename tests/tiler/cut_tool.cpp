// Runs one cut from a request file (the JSON of start_cut's `req`) and prints the reply;
// used by the reference check of reference_cut.py.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "common/json_text.h"
#include "common/json_write.h"
#include "georef/cut_request.h"
#include "tiler/cut_job.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiler_cut_tool REQUEST.json\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = quorvelin::parse_json(text);
    if (!json) {
        std::fprintf(stderr, "%s\n", json.error().c_str());
        return 2;
    }
    auto request = quorvelin::read_start_cut_request(*json);
    if (!request) {
        std::fprintf(stderr, "%s\n", request.error().c_str());
        return 2;
    }
    auto result = quorvelin::run_cut_job(*request, {}, std::make_shared<std::atomic<bool>>(false));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    std::printf("%s\n", quorvelin::write_json(quorvelin::cut_result_json(*result)).c_str());
    return 0;
}
