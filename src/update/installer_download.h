#pragma once
// The installer download: from the maker's site over HTTPS into HOME/Downloads, through a
// ".part" file, with "update-download-progress" events.

#include <cstdint>
#include <string>
#include <string_view>

#include <functional>

#include "common/json.h"
#include "common/result.h"

namespace quorvelin {

struct DownloadResult {
    std::string path;
    std::uint64_t bytes = 0;
};

// {"path", "bytes"}.
OrderedJson download_result_json(const DownloadResult& result);

// {"received", "total"}: the payload of "update-download-progress".
OrderedJson download_progress_json(std::uint64_t received, std::uint64_t total);

// Told of the bytes received so far and the stated size (0 when none), on the download's thread.
using DownloadProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// When a progress event is due: every total/100 bytes (at least 64 KiB) of a stated size and
// when the size is reached; every 256 KiB when the size is unknown (total 0).
class DownloadProgressSteps {
public:
    explicit DownloadProgressSteps(std::uint64_t total);
    // Called after each piece with the bytes received so far; true when an event is due.
    bool due(std::uint64_t received);
    std::uint64_t step() const { return step_; }

private:
    std::uint64_t total_;
    std::uint64_t step_;
    std::uint64_t last_ = 0;
};

// Blocking. The address must be on the maker's site (UPDATE_SITE_DOMAIN) over HTTPS; redirects
// are followed (at most five) only to such addresses. The file is written under a ".part" name
// created new and held by this download alone, and moved to its final name without replacing
// anything that appeared there meanwhile.
Result<DownloadResult> download_installer(const DownloadProgressFn& progress, std::string_view url,
                                          std::string_view version);

}  // namespace quorvelin
