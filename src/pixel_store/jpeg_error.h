#pragma once
// libjpeg error handling shared by the decoder and the tile encoder: a failure formats the
// library's message and jumps back to the caller's recovery point; warnings are dropped.
// Keep no C++ object with a destructor alive between setjmp and a libjpeg call.

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace quorvelin {

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

inline void jpeg_fail(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

inline void jpeg_quiet(j_common_ptr, int) {}

}  // namespace quorvelin
