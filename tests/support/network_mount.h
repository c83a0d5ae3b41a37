#pragma once

// Network and cloud volumes as a Linux desktop mounts them, through FUSE, each served from this
// machine over loopback by a server that the test starts itself.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quorvel::testing {

// A volume of kind mounted on the new folder where, its server's files kept in the new folder
// remote (what another computer would change on the server), its keys, configuration and logs
// in the new folder work:
//   "sshfs"          an sshd on 127.0.0.1 with a host key and a client key of its own, mounted
//                    by sshfs with its default options (inode numbers made up per name);
//   "smbnetfs"       an smbd bound to 127.0.0.1 sharing remote, mounted by smbnetfs (which
//                    shows the network at a folder of its own: where is a link to the share);
//   "gvfs"           the same share, mounted by "gio mount" in a session bus of the test's
//                    own and shown by gvfsd-fuse, as a GNOME desktop does;
//   "rclone-writes"  rclone mount of remote as a local remote, --vfs-cache-mode writes;
//   "rclone-off"     the same with --vfs-cache-mode off.
// Needs /dev/fuse and the kind's programs; ok() is false when any is missing or the mount did
// not come up within a few seconds, and why() says which (with the Debian package). Every
// process started is stopped by its process id when the object goes, whatever the test did;
// no wait is unbounded.
class NetworkMount {
 public:
  NetworkMount(const std::string& kind, const std::string& work, const std::string& remote,
               const std::string& where);
  ~NetworkMount();
  NetworkMount(const NetworkMount&) = delete;
  NetworkMount& operator=(const NetworkMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return where_; }
  const std::string& remote() const { return remote_; }

 private:
  bool set_up(const std::string& kind);
  bool start_sshfs();
  bool start_smbnetfs();
  bool start_gvfs();
  // The SMB server of both SMB kinds: smbd sharing remote_ as "share" on a port of its own.
  bool start_smbd(int& port);
  bool start_rclone(const std::string& cache_mode);
  // Starts argv (argv[0] looked up in PATH and the system folders) with its output in log;
  // false, with why_ set, when it cannot start.
  bool spawn(std::vector<std::string> argv, const std::string& log, pid_t& pid,
             const std::vector<std::string>& env = {});
  // Starts the server that argv_for(port) names, listening on 127.0.0.1:port, port drawn
  // here; true once that very process holds the port.
  bool start_server(const std::function<std::vector<std::string>(int)>& argv_for,
                    const std::string& log, int& port);
  // Waits, a few seconds at most, for a file system to appear on where_ while pid lives.
  bool wait_for_mount(pid_t pid, const std::string& log);

  std::string work_, remote_, where_;
  std::string mount_point_;  // where the FUSE client mounts: where_, or what where_ leads into
  std::string why_;
  std::vector<pid_t> servers_;  // stopped last, in reverse order
  pid_t client_ = -1;           // the FUSE client, stopped after the unmount
  bool mounted_ = false;
};

}  // namespace quorvel::testing
