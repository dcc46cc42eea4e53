#include "common/folder_hold.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "common/errno_text.h"
#include "common/text.h"

namespace quorvelin {

namespace {

// An upload marks its hold with a shared record lock on the folder's first byte, which a
// refused caller can see: the hold itself (flock) does not tell who has it.
struct flock upload_mark(short type) {
    struct flock mark{};
    mark.l_type = type;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    return mark;
}

bool held_by_upload(int folder_fd) {
    struct flock probe = upload_mark(F_WRLCK);
    return ::fcntl(folder_fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace

Status hold_open_folder(int folder_fd, FolderUse use, const std::string& shown) {
    if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return ok_status();  // no locks on this file system
        const std::string_view refusal = held_by_upload(folder_fd) ? kFolderUploadRunningText : kFolderCutRunningText;
        return make_error(fill_placeholders(refusal, {shown}));
    }
    if (use == FolderUse::upload) {
        struct flock mark = upload_mark(F_RDLCK);
        (void)::fcntl(folder_fd, F_OFD_SETLK, &mark);  // without it a refusal names a cut
    }
    return ok_status();
}

Result<FolderHold> FolderHold::take(const std::filesystem::path& folder, FolderUse use) {
    FolderHold hold;
    hold.folder_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!hold.folder_.valid()) return make_error("读取目录失败: " + errno_text(errno));
    if (Status held = hold_open_folder(hold.folder_.get(), use, folder.string()); !held) return std::move(held).take_error();
    return hold;
}

}  // namespace quorvelin
