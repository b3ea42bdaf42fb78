// posix::Error: the one error type of the POSIX layer, and the Result alias built on it.
#pragma once

#include <sys/types.h>

#include <string>

#include <boost/system/result.hpp>

namespace posix {

// The step that failed. A system call's failure carries its errno; a refusal of the walk
// carries the errno the system gives for the same fault.
enum class Failure {
  peer_credentials,  // reading a socket peer's credentials
  create,            // creating a directory
  open,              // opening a component
  inspect,           // looking at what was opened
  read_link,         // reading a link's target; ENAMETOOLONG when it does not fit the buffer
  untrusted_link,    // a link owned by neither root nor this user (EACCES)
  too_many_links,    // more links than the system follows in one lookup (ELOOP)
  not_directory,     // neither a directory nor a link (ENOTDIR)
  wrong_owner,       // a directory owned by a user its rule does not accept (EACCES)
  open_to_others,    // a directory its group or others may write to, against its rule (EACCES)
};

struct Error {
  Failure failure = Failure::open;
  int err = 0;
  // The component the step was on, named as the walk names it; empty for a descriptor.
  std::string path;
  // Owner and permission bits of what stands there, for a refusal (EACCES).
  uid_t owner = 0;
  mode_t mode = 0;
  // The step belongs to following a link of the walked path: at the link or inside its target.
  bool in_link = false;
  // The component of the walked path being reached is its last one.
  bool at_end = false;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace posix
