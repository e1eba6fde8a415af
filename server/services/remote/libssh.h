// libssh, loaded on first use (platform/shared_library.h): the one table of its functions, for the
// SSH executor. An idle backend maps neither it nor the Kerberos libraries it brings.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "platform/shared_library.h"

namespace zom::remote {

// Each row is X(member name, libssh symbol), and whoever uses the list passes its own macro as X.
// To call another libssh function, add a row here; its second name must be spelled exactly as
// libssh declares it. The member names drop the ssh_ prefix, so ssh_channel_close is reached as
// channel_close, while sftp_new and its kind become sftp_session_new and so on. ssh_new is called
// new_session because new is a C++ keyword and cannot name a member. Every row but the last must
// end in a backslash with nothing after it, or the macro stops there.
#define ZOM_LIBSSH_FUNCTIONS(X)                                   \
  X(sftp_session_chmod, sftp_chmod)                               \
  X(sftp_session_close, sftp_close)                               \
  X(sftp_session_free, sftp_free)                                 \
  X(sftp_session_get_error, sftp_get_error)                       \
  X(sftp_session_init, sftp_init)                                 \
  X(sftp_session_new, sftp_new)                                   \
  X(sftp_session_open, sftp_open)                                 \
  X(sftp_session_write, sftp_write)                               \
  X(channel_close, ssh_channel_close)                             \
  X(channel_free, ssh_channel_free)                               \
  X(channel_get_exit_status, ssh_channel_get_exit_status)         \
  X(channel_is_closed, ssh_channel_is_closed)                     \
  X(channel_is_eof, ssh_channel_is_eof)                           \
  X(channel_is_open, ssh_channel_is_open)                         \
  X(channel_new, ssh_channel_new)                                 \
  X(channel_open_session, ssh_channel_open_session)               \
  X(channel_poll, ssh_channel_poll)                               \
  X(channel_poll_timeout, ssh_channel_poll_timeout)               \
  X(channel_read_nonblocking, ssh_channel_read_nonblocking)       \
  X(channel_read_timeout, ssh_channel_read_timeout)               \
  X(channel_request_exec, ssh_channel_request_exec)               \
  X(channel_request_pty, ssh_channel_request_pty)                 \
  X(channel_request_send_signal, ssh_channel_request_send_signal) \
  X(channel_send_eof, ssh_channel_send_eof)                       \
  X(channel_window_size, ssh_channel_window_size)                 \
  X(channel_write, ssh_channel_write)                             \
  X(connect, ssh_connect)                                         \
  X(disconnect, ssh_disconnect)                                   \
  X(free, ssh_free)                                               \
  X(get_error, ssh_get_error)                                     \
  X(get_server_publickey, ssh_get_server_publickey)               \
  X(get_status, ssh_get_status)                                   \
  X(is_connected, ssh_is_connected)                               \
  X(key_free, ssh_key_free)                                       \
  X(key_type, ssh_key_type)                                       \
  X(key_type_to_char, ssh_key_type_to_char)                       \
  X(new_session, ssh_new)                                         \
  X(options_set, ssh_options_set)                                 \
  X(pki_export_pubkey_base64, ssh_pki_export_pubkey_base64)       \
  X(pki_import_privkey_base64, ssh_pki_import_privkey_base64)     \
  X(session_is_known_server, ssh_session_is_known_server)         \
  X(string_free_char, ssh_string_free_char)                       \
  X(userauth_none, ssh_userauth_none)                             \
  X(userauth_password, ssh_userauth_password)                     \
  X(userauth_publickey, ssh_userauth_publickey)

// libssh's own ownership rules hold for calls made through this table. A session from new_session
// ends with disconnect and then free, and its channels and SFTP sessions are freed before it. Keys
// from get_server_publickey go back through key_free, and the text from pki_export_pubkey_base64
// through string_free_char.
struct LibSsh {
  // The members come from the list above, so a new row there needs no second edit in this struct.
  ZOM_SHARED_LIBRARY_TABLE(ZOM_LIBSSH_FUNCTIONS)
};

// libssh's functions; throws std::runtime_error naming why when the library cannot be loaded.
const LibSsh& libssh();

}  // namespace zom::remote
