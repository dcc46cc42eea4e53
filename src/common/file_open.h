#pragma once
// How the core opens what it makes and what lies below a folder it holds, in one place:
//  - a new file is created here and now, never an existing entry taken over (O_CREAT | O_EXCL:
//    a link at the name counts as taken and is never followed);
//  - below a folder the core holds open, the last part of a name is never reached through a
//    link (O_NOFOLLOW), for a new file, a file rewritten or a folder entered;
//  - programs the process starts inherit none of these descriptors (O_CLOEXEC).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelin {

// The flags of a new file, joined with O_WRONLY or O_RDWR.
inline constexpr int kNewFileFlags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A file written over, or made when missing, below a folder held open.
inline constexpr int kRewrittenFileFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
// A folder entered below a folder held open.
inline constexpr int kFolderBelowFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `name` inside the folder open as `dir_fd` (AT_FDCWD: a path from the current folder, or an
// absolute one), created new with `mode` less the process's file-creation mask. `access`:
// O_WRONLY or O_RDWR. Failure: the system's text ("File exists" for a taken name).
Result<UniqueFd> create_new_file_at(int dir_fd, const std::string& name, int access, mode_t mode);

// A name made of a fixed part and random characters.
struct RandomFileName {
    std::string prefix;  // may hold folders before the name (with AT_FDCWD)
    std::size_t random_length = 8;
    std::string_view alphabet;
    int attempts = 16;  // names tried before giving up
};

struct NewFile {
    UniqueFd fd;
    std::string name;  // prefix and random part
};

// A new file named `name.prefix` followed by random characters inside `dir_fd`; a name already
// taken is tried again with new ones. Failure: the system's text of the first failure other
// than a taken name, or "File exists" when every name tried was taken.
Result<NewFile> create_randomly_named_file_at(int dir_fd, const RandomFileName& name, int access, mode_t mode);

// The text for a FIFO, a device or a socket where a file was expected.
inline constexpr std::string_view kNotRegularFileText = "not a regular file";

// `path` opened for reading when it is a regular file. It is opened without waiting (a FIFO with
// no writer never blocks the caller), refused when it is not a regular file, and then read
// normally. `info`, when given, gets the file's status. Failure: the system's text, the
// system's "Is a directory" for a folder, or kNotRegularFileText.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, struct stat* info = nullptr);
// The same for `name` inside the folder open as `dir_fd` (a link at the name is followed, and
// one that leads by a relative path goes on from that folder).
Result<UniqueFd> open_regular_file_at(int dir_fd, const std::string& name, struct stat* info = nullptr);

// Where making an unlinked file failed.
enum class UnlinkedFileStep { create, reopen };
struct UnlinkedFileFailure {
    UnlinkedFileStep step = UnlinkedFileStep::create;
    std::string text;  // the system's text, or "the temporary file was replaced"
};

// A file that no name leads to: created in `dir` as `prefix` followed by six random letters or
// digits (readable and writable by the owner alone, up to 65536 names tried), opened a second
// time for reading and writing and checked to be the same file (device and inode), and then
// unlinked. Closing the descriptor returned deletes the file; a process killed after this
// leaves nothing behind.
std::variant<UniqueFd, UnlinkedFileFailure> create_unlinked_file(const std::filesystem::path& dir,
                                                                  std::string_view prefix);

// A file in `dir` that never has a name (O_TMPFILE, readable and writable by the owner alone),
// or where the kernel or the file system makes no such files (EOPNOTSUPP, EISDIR), one made as
// create_unlinked_file makes it. Closing the descriptor deletes the file. Failure: as
// create_unlinked_file, the step `create` with the system's text when the unnamed file fails
// otherwise.
std::variant<UniqueFd, UnlinkedFileFailure> create_unnamed_file(const std::filesystem::path& dir,
                                                                 std::string_view prefix);

}  // namespace quorvelin
