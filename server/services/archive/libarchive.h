// libarchive, loaded on first use (platform/shared_library.h): the one table of its functions, for the
// extractor, the folder archives and the zip writer. An idle backend maps neither it nor the libraries it
// brings (libxml2, ICU, nettle, the compressors).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "platform/shared_library.h"

namespace zom::archive {

// One row per function: the short name callers use on the table, then the real libarchive
// function, as in libarchive().read_new() for archive_read_new. A call through the table compiles
// only if its function has a row here, while calling the real name directly would tie the program
// to the library at link time. Rows are sorted by short name. Every row but the last ends in a
// backslash, and a // comment inside the list would swallow the rows after it, because lines are
// joined before comments are removed.
#define ZOM_LIBARCHIVE_FUNCTIONS(X)                                             \
  X(entry_filetype, archive_entry_filetype)                                     \
  X(entry_free, archive_entry_free)                                             \
  X(entry_hardlink, archive_entry_hardlink)                                     \
  X(entry_mtime, archive_entry_mtime)                                           \
  X(entry_mtime_is_set, archive_entry_mtime_is_set)                             \
  X(entry_mtime_nsec, archive_entry_mtime_nsec)                                 \
  X(entry_new, archive_entry_new)                                               \
  X(entry_pathname, archive_entry_pathname)                                     \
  X(entry_pathname_utf8, archive_entry_pathname_utf8)                           \
  X(entry_perm, archive_entry_perm)                                             \
  X(entry_set_filetype, archive_entry_set_filetype)                             \
  X(entry_set_gid, archive_entry_set_gid)                                       \
  X(entry_set_gname, archive_entry_set_gname)                                   \
  X(entry_set_mtime, archive_entry_set_mtime)                                   \
  X(entry_set_pathname, archive_entry_set_pathname)                             \
  X(entry_set_pathname_utf8, archive_entry_set_pathname_utf8)                   \
  X(entry_set_perm, archive_entry_set_perm)                                     \
  X(entry_set_size, archive_entry_set_size)                                     \
  X(entry_set_symlink, archive_entry_set_symlink)                               \
  X(entry_set_uid, archive_entry_set_uid)                                       \
  X(entry_set_uname, archive_entry_set_uname)                                   \
  X(entry_size, archive_entry_size)                                             \
  X(entry_size_is_set, archive_entry_size_is_set)                               \
  X(entry_symlink, archive_entry_symlink)                                       \
  X(entry_symlink_utf8, archive_entry_symlink_utf8)                             \
  X(error_string, archive_error_string)                                         \
  X(read_data_block, archive_read_data_block)                                   \
  X(read_data_skip, archive_read_data_skip)                                     \
  X(read_free, archive_read_free)                                               \
  X(read_new, archive_read_new)                                                 \
  X(read_next_header, archive_read_next_header)                                 \
  X(read_open_filename, archive_read_open_filename)                             \
  X(read_support_filter_gzip, archive_read_support_filter_gzip)                 \
  X(read_support_format_tar, archive_read_support_format_tar)                   \
  X(read_support_format_zip_seekable, archive_read_support_format_zip_seekable) \
  X(write_add_filter_gzip, archive_write_add_filter_gzip)                       \
  X(write_close, archive_write_close)                                           \
  X(write_data, archive_write_data)                                             \
  X(write_finish_entry, archive_write_finish_entry)                             \
  X(write_free, archive_write_free)                                             \
  X(write_header, archive_write_header)                                         \
  X(write_new, archive_write_new)                                               \
  X(write_open2, archive_write_open2)                                           \
  X(write_open_fd, archive_write_open_fd)                                       \
  X(write_set_bytes_in_last_block, archive_write_set_bytes_in_last_block)       \
  X(write_set_format_option, archive_write_set_format_option)                   \
  X(write_set_format_pax_restricted, archive_write_set_format_pax_restricted)   \
  X(write_set_format_zip, archive_write_set_format_zip)                         \
  X(write_zip_set_compression_deflate, archive_write_zip_set_compression_deflate)

// Holds functions only; the state lives in the archive and entry handles they work on, which
// belong to the caller. What read_new returns has to go to read_free, as the extractor's Reader
// does in its deleter, and likewise write_new to write_free and entry_new to entry_free. An entry
// delivered by read_next_header is the exception: it belongs to the reader and is overwritten by
// the next header. Get the table through libarchive(), which throws when loading fails, so callers
// need not test a function before calling it.
struct LibArchive {
  // The list is passed by its bare name, which the preprocessor leaves unexpanded until the table
  // macro applies it to a row macro of its own. This keeps the fields and the library's function
  // names in one place, so adding a function means adding a row above and nothing here.
  ZOM_SHARED_LIBRARY_TABLE(ZOM_LIBARCHIVE_FUNCTIONS)
};

// libarchive's functions; throws std::runtime_error naming why when the library cannot be loaded.
const LibArchive& libarchive();

}  // namespace zom::archive
