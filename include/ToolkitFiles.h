// include/ToolkitFiles.h
//
// The file handling every program and the Python module share: inputs are read only from
// regular files (a FIFO, a directory or a device is refused at once, never waited on), and
// outputs are written all or none (a failure leaves neither a half file nor a changed one).
//
// Messages: the functions give the reason alone, in one line without the path (the
// callers put the path in their own form). The reasons for what is not a regular file:
//   "it is a directory"
//   "it is a pipe, not a regular file"
//   "it is a device, not a regular file"
// and otherwise the system's text (strerror), e.g. "No such file or directory" (a socket
// cannot be opened: "No such device or address").
//
// Thread safety: every function may be called from several threads at once.
#ifndef ELLIPSE_TOOLKIT_FILES_H
#define ELLIPSE_TOOLKIT_FILES_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ToolkitFiles {

// Opens path for reading when it is a regular file: the descriptor (the caller closes
// it), in blocking mode. Else -1 with why set, and open_failed (when given) true if the
// open itself failed (a missing or unreadable file) rather than what it opened was
// refused. The open does not block, so a FIFO without a writer is refused at once; the
// type is checked on what was opened (fstat), not on the name.
int open_regular(const std::string& path, std::string& why, bool* open_failed = nullptr);

// The whole of a regular file into bytes (untouched on false). False, with why, for what
// open_regular refuses, a file over max_bytes ("file larger than 1 GiB"), a read error
// ("cannot be read: …") and a file whose length changes while it is read.
bool read_regular(const std::string& path, long long max_bytes, std::vector<unsigned char>& bytes,
                  std::string& why);

// Writes contents[i] to paths[i], all of them or none. Every target is looked at first: a
// symbolic link is followed (the file it points to is replaced, the link stays), a
// directory, a dangling link and a file the caller may not write are refused. Then each
// regular (or new) target is written to a temporary file beside it, every write and the
// close checked, with the old file's permissions (a new one's: 0666 less the umask); then
// each existing target that is not a regular file (a device such as /dev/full, a FIFO) is
// written in place, checked the same way (a FIFO without a reader is an error, not a
// wait); only when all that succeeded are the temporary files renamed over their targets.
// On false, failed is the index of the path at fault and why the reason, e.g. "No space
// left on device", "it is a directory", "it is a pipe without a reader", "no file can be
// created in DIR: …". Nothing was replaced then, with two exceptions no check beforehand
// can rule out: a target written in place before the failure holds its new bytes, and a
// rename that fails after others succeeded leaves those others replaced.
bool write_all_or_none(const std::vector<std::string>& paths,
                       const std::vector<std::string_view>& contents, size_t& failed,
                       std::string& why);

}  // namespace ToolkitFiles

#endif  // ELLIPSE_TOOLKIT_FILES_H
