/*
 * Mounts a folder of this machine as a network volume: it starts a loopback server where the kind
 * needs one, starts a FUSE client on it and waits until another file system shows at where_. The
 * constructor runs set_up, which picks one start_ method; these go through start_server for
 * servers that listen on a port, spawn for other long-lived processes and wait_for_mount at the
 * end. Process ids are kept in servers_ and client_ as soon as they count, so the destructor can
 * undo a start that failed halfway. Failures return false with the reason in why_.
 */
#include "tests/support/network_mount.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace quorvel::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds each wait for a start separately, so a kind with several steps can take longer than this
// in all.
constexpr auto kStartWait = std::chrono::seconds(15);

bool alive(pid_t pid) {
  int status;
  // waitpid gives 0 only while the child runs. The call that finds it ended also reaps it, so its
  // exit status is lost, and later calls fail and still return false.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// SIGTERM, a few seconds for it to end, then SIGKILL; reaps it either way.
void stop(pid_t pid) {
  // kill reads 0 and negative numbers as groups or as every process, and client_ is -1 until a
  // client starts.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was reaped before, for example by alive(); there is nothing left to
    // wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status;
  // A signal may interrupt the wait; leaving then would keep the killed child as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // socket is closed again so that the server can bind the port; 0 is returned when a call fails.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (s >= 0) ::close(s);
  return port;
}

// True when process pid holds the socket that listens on 127.0.0.1:port (read from the
// kernel's table of TCP sockets and the process's descriptors).
bool holds_listener(pid_t pid, int port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    // The inode is the tenth field; the nine before it are read only to get there, apart from
    // address and state.
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (address == local && state == "0A") break;  // 0A: listening
    // Cleared on each line that does not match, so that an inode left after the loop can only come
    // from the matching line.
    inode.clear();
  }
  if (inode.empty()) return false;
  std::error_code ec;
  const std::string socket = "socket:[" + inode + "]";
  // Each descriptor of a process is a link here, and a socket's link reads "socket:[inode]". If
  // the folder cannot be opened, the loop has no turns and the answer is false.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec).string() == socket) return true;
  }
  return false;
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Without the flush a failed write could stay hidden in the buffer until the stream closes,
  // after the result is returned.
  return static_cast<bool>(out.flush());
}

// Runs argv to its end, a few seconds at most, its output dropped; true when it exited with 0.
bool run_quietly(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  std::string why;
  const pid_t pid = spawn_process(argv, {.output_file = "/dev/null", .environment = env}, why);
  if (pid < 0) return false;
  const auto deadline = Clock::now() + kStartWait;
  int status = 0;
  // Waits with waitpid itself, not with alive(), because the exit status is needed afterwards.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      stop(pid);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

NetworkMount::NetworkMount(const std::string& kind, const std::string& work,
                           const std::string& remote, const std::string& where)
    : work_(work), remote_(remote), where_(where), mount_point_(where) {
  std::error_code ec;
  // where_ must exist for the clients that mount right on it; the two SMB kinds later put a link
  // in its place.
  for (const std::string* dir : {&work_, &remote_, &where_}) fs::create_directories(*dir, ec);
  // A false result leaves the object whole, so its destructor still runs and stops whatever set_up
  // had started.
  mounted_ = set_up(kind);
}

bool NetworkMount::set_up(const std::string& kind) {
  // Every kind mounts through FUSE, so this is tried before any server starts. Opening the device
  // also shows a lack of rights, which a look at its name would not.
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) {
    why_ = std::string("no FUSE here: /dev/fuse: ") + std::strerror(errno);
    return false;
  }
  ::close(fuse);
  if (kind == "sshfs") return start_sshfs();
  if (kind == "smbnetfs") return start_smbnetfs();
  if (kind == "gvfs") return start_gvfs();
  if (kind == "rclone-writes") return start_rclone("writes");
  if (kind == "rclone-off") return start_rclone("off");
  why_ = "no such kind of network volume: " + kind;
  return false;
}

bool NetworkMount::spawn(std::vector<std::string> argv, const std::string& log, pid_t& pid,
                         const std::vector<std::string>& env) {
  // A full path is taken as it is; only a bare name is searched for.
  const std::string program = argv[0].starts_with("/") ? argv[0] : find_program(argv[0]);
  if (program.empty()) {
    why_ = argv[0] + " is missing";
    return false;
  }
  argv[0] = program;
  // A process group of its own: smbd signals its whole group when it ends, which would reach
  // the test.
  pid = spawn_process(argv, {.output_file = log, .environment = env, .own_process_group = true},
                      why_);
  return pid > 0;
}

bool NetworkMount::start_server(const std::function<std::vector<std::string>(int)>& argv_for,
                                const std::string& log, int& port) {
  // Another test's server may take a port between its draw here and our server's bind; ours
  // then ends, and the port is drawn again. Our server is up only when it holds the port
  // itself, so that no client of ours ever reaches another test's server.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    pid_t pid;
    // argv_for is called anew for each port drawn, which also lets it rewrite the server's
    // configuration file.
    if (!spawn(argv_for(port), log, pid)) return false;
    const auto deadline = Clock::now() + kStartWait;
    while (Clock::now() < deadline && alive(pid)) {
      if (holds_listener(pid, port)) {
        // Only a server that holds its port is recorded. One that never gets that far is reaped by
        // alive() or stopped below, so the destructor need not know of it.
        servers_.push_back(pid);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A server that runs but does not listen has used up the whole wait, so this is final. Only
    // one that ended by itself leads to another port, five draws at most.
    if (alive(pid)) {
      stop(pid);
      why_ = "the server did not come up within 15 s: " + last_line(log);
      return false;
    }
    why_ = "the server ended: " + last_line(log);
  }
  return false;
}

bool NetworkMount::wait_for_mount(pid_t pid, const std::string& log) {
  // A mounted file system has a device number of its own, so where_ is compared with the folder
  // above it, which stays on the old one.
  struct stat parent;
  if (::stat(fs::path(where_).parent_path().c_str(), &parent) != 0) {
    why_ = "cannot look at the folder above " + where_;
    return false;
  }
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    struct stat st;
    // stat follows links. Where where_ is a link into the FUSE mount, it fails until the share
    // appears behind it, so the same test serves both layouts.
    if (::stat(where_.c_str(), &st) == 0 && st.st_dev != parent.st_dev) return true;
    if (!alive(pid)) {
      why_ = "the FUSE client ended before mounting: " + last_line(log);
      // alive() has reaped the client, so its number may go to another process. With -1 the
      // destructor neither unmounts nor signals anything.
      client_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why_ = "nothing was mounted on " + where_ + " within 15 s: " + last_line(log);
  return false;
}

bool NetworkMount::start_sshfs() {
  if (find_program("sshd").empty()) {
    why_ = "sshd is missing (Debian package openssh-server)";
    return false;
  }
  if (find_program("sshfs").empty()) {
    why_ = "sshfs is missing (Debian package sshfs)";
    return false;
  }
  // The entry lies in storage that the C library reuses, so no other user lookup may come before
  // pw_name is last read.
  const struct passwd* user = ::getpwuid(::geteuid());
  if (user == nullptr) {
    why_ = "this process's user has no name to log in as";
    return false;
  }
  // sshd as root wants its privilege separation folder.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  const std::string host_key = work_ + "/host_key", client_key = work_ + "/client_key";
  for (const std::string& key : {host_key, client_key}) {
    if (!run_quietly({find_program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", key})) {
      why_ = "ssh-keygen could not make " + key;
      return false;
    }
  }
  std::error_code ec;
  // ssh-keygen writes the public half beside the key with ".pub" added; as authorized_keys it lets
  // this client key, and no other, log in.
  fs::copy_file(client_key + ".pub", work_ + "/authorized_keys", ec);
  const std::string config = work_ + "/sshd_config";
  // Called by start_server for each port drawn: the port stands in the configuration file, which
  // is therefore written again every time.
  const auto sshd = [&](int port) {
    write_text(config, "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + host_key +
                           "\nAuthorizedKeysFile " + work_ +
                           "/authorized_keys\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                           "UsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                           "PidFile none\nSubsystem sftp internal-sftp\n");
    // -D keeps sshd in the foreground, so the process started is the one that holds the port and
    // the one to stop. -e sends its messages to the log that last_line reads.
    return std::vector<std::string>{"sshd", "-D", "-e", "-f", config};
  };
  int port;
  if (!start_server(sshd, work_ + "/sshd.log", port)) {
    why_ = "sshd: " + why_;
    return false;
  }
  // The host key is new, so no known-hosts file can vouch for it, and /dev/null keeps it out of
  // the user's own. BatchMode makes ssh fail where it would otherwise wait for someone to type.
  const std::string options = "IdentityFile=" + client_key +
                              ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,"
                              "BatchMode=yes,LogLevel=ERROR";
  const std::string log = work_ + "/sshfs.log";
  // -f keeps sshfs in the foreground, so client_ is the process that serves the mount.
  if (!spawn({"sshfs", "-f", "-p", std::to_string(port), "-o", options,
              std::string(user->pw_name) + "@127.0.0.1:" + remote_, where_},
             log, client_)) {
    return false;
  }
  return wait_for_mount(client_, log);
}

bool NetworkMount::start_rclone(const std::string& cache_mode) {
  if (find_program("rclone").empty()) {
    why_ = "rclone is missing (Debian package rclone)";
    return false;
  }
  // A configuration file of its own keeps the remotes and settings of the user who runs the tests
  // out of the mount.
  const std::string config = work_ + "/rclone.conf";
  write_text(config, "");
  const std::string log = work_ + "/rclone.log";
  // Without a daemon option rclone stays in the foreground, as wait_for_mount needs to notice its
  // end. remote_ is a plain path, so no server is started.
  if (!spawn({"rclone", "mount", remote_, where_, "--config", config, "--cache-dir",
              work_ + "/cache", "--vfs-cache-mode", cache_mode},
             log, client_)) {
    return false;
  }
  return wait_for_mount(client_, log);
}

bool NetworkMount::start_smbd(int& port) {
  if (find_program("smbd").empty()) {
    why_ = "smbd is missing (Debian package samba)";
    return false;
  }
  const struct passwd* user = ::getpwuid(::geteuid());
  // Both SMB kinds pass through here, so both need root; the account's name is used below for the
  // guest and for the owner of new files.
  if (::geteuid() != 0 || user == nullptr) {
    why_ = "serving an SMB share with smbd needs root";
    return false;
  }
  // The server: one share, open to guests, on a port of its own on the loopback interface.
  std::error_code ec;
  // The last of these is for the client: it becomes the .smb folder of the HOME that smbnetfs is
  // given.
  for (const char* dir : {"private", "lock", "state", "cache", "pid", "log", "home/.smb"})
    fs::create_directories(work_ + "/" + dir, ec);
  const std::string config = work_ + "/smb.conf";
  // This port is the one start_server has drawn and hides the outer one, which is set by reference
  // at the same time.
  const auto smbd = [&](int port) {
    write_text(config,
               "[global]\ninterfaces = lo\nbind interfaces only = yes\nsmb ports = " +
                   std::to_string(port) + "\nprivate dir = " + work_ +
                   "/private\nlock directory = " + work_ + "/lock\nstate directory = " + work_ +
                   "/state\ncache directory = " + work_ + "/cache\npid directory = " + work_ +
                   "/pid\nlog file = " + work_ +
                   "/log/smbd.log\nmap to guest = Bad User\nguest account = " + user->pw_name +
                   "\nserver role = standalone server\nload printers = no\n"
                   "printcap name = /dev/null\ndisable spoolss = yes\n"
                   "disable netbios = yes\nserver min protocol = SMB2\n"
                   "[share]\npath = " +
                   remote_ +
                   "\nread only = no\nguest ok = yes\nguest only = yes\n"
                   "force user = " +
                   user->pw_name + "\n");
    // -F keeps smbd in the foreground, so its process id stays the one to watch and stop. It needs
    // no new process group, as spawn gives it one.
    return std::vector<std::string>{"smbd", "-F", "--no-process-group", "-s", config, "-d", "0"};
  };
  if (!start_server(smbd, work_ + "/smbd.log", port)) {
    // Adds the last line of smbd's own log file, since the output caught by start_server may not
    // hold the cause.
    why_ = "smbd: " + why_ + " " + last_line(work_ + "/log/smbd.log");
    return false;
  }
  return true;
}

bool NetworkMount::start_smbnetfs() {
  if (find_program("smbnetfs").empty()) {
    why_ = "smbnetfs is missing (Debian package smbnetfs)";
    return false;
  }
  int port;
  if (!start_smbd(port)) return false;
  std::error_code ec;
  // The client, as a user's desktop mounts it: the network at one folder, each share below
  // "host:port/share". smbnetfs reads its configuration from ~/.smb and wants it private.
  const std::string client_config = work_ + "/home/.smb/smbnetfs.conf";
  write_text(client_config, "smb_query_browsers false\nauth \"guest\" \"\"\n");
  ::chmod(client_config.c_str(), 0600);
  const std::string network = work_ + "/network";
  fs::create_directories(network, ec);
  // Set before the client starts, so that the destructor unmounts the right folder even if a later
  // step fails.
  mount_point_ = network;
  const std::string log = work_ + "/smbnetfs.log";
  if (!spawn({"smbnetfs", "-f", network}, log, client_, {"HOME=" + work_ + "/home"})) return false;
  fs::remove(where_, ec);
  fs::create_directory_symlink(network + "/127.0.0.1:" + std::to_string(port) + "/share", where_,
                               ec);
  return wait_for_mount(client_, log);
}

bool NetworkMount::start_gvfs() {
  for (const auto& [program, package] :
       {std::pair{"dbus-daemon", "dbus-daemon"}, std::pair{"gio", "libglib2.0-bin"},
        std::pair{"/usr/libexec/gvfsd", "gvfs-daemons"},
        std::pair{"/usr/libexec/gvfsd-smb", "gvfs-backends"},
        std::pair{"/usr/libexec/gvfsd-fuse", "gvfs-fuse"}}) {
    // find_program serves the bare names, access the full paths; a program counts as missing only
    // when both fail.
    if (find_program(program).empty() && ::access(program, X_OK) != 0) {
      why_ = std::string(program) + " is missing (Debian package " + package + ")";
      return false;
    }
  }
  int port;
  if (!start_smbd(port)) return false;
  // A desktop session of the test's own: its bus, the gvfs daemon on it and its FUSE mount,
  // on which "gio mount" makes the share appear as a user's file manager would.
  const std::string run = work_ + "/run";
  std::error_code ec;
  fs::create_directories(run, ec);
  ::chmod(run.c_str(), 0700);
  const std::string bus = run + "/bus";
  write_text(work_ + "/bus.conf",
             "<busconfig><type>session</type><listen>unix:path=" + bus +
                 "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                 "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                 "<allow own=\"*\"/></policy></busconfig>\n");
  // Every process of the session gets these same values; with another bus address the daemon, its
  // FUSE client and gio would not find each other.
  const std::vector<std::string> session = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus,
                                            "XDG_RUNTIME_DIR=" + run, "HOME=" + work_ + "/home"};
  pid_t dbus;
  if (!spawn({"dbus-daemon", "--config-file=" + work_ + "/bus.conf", "--nofork"},
             work_ + "/dbus.log", dbus, session)) {
    return false;
  }
  // Recorded at once, so that the bus is stopped even if a later step fails.
  servers_.push_back(dbus);
  const auto deadline = Clock::now() + kStartWait;
  // The socket file shows that the bus listens. Running out of time is not reported here: without
  // a bus the gdbus wait below fails and gives the reason.
  while (::access(bus.c_str(), F_OK) != 0 && Clock::now() < deadline && alive(dbus)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t gvfsd;
  // Keeps gvfsd from starting a FUSE client itself; the one started below mounts on a known folder
  // and is held in client_.
  if (!spawn({"/usr/libexec/gvfsd", "--no-fuse"}, work_ + "/gvfsd.log", gvfsd, session)) {
    return false;
  }
  servers_.push_back(gvfsd);
  // The FUSE client needs the daemon's name on the bus, which it takes a moment after start.
  if (!run_quietly(
          {find_program("gdbus"), "wait", "--session", "--timeout", "15", "org.gtk.vfs.Daemon"},
          session)) {
    why_ = "gvfsd did not come up on the session bus: " + last_line(work_ + "/gvfsd.log");
    return false;
  }
  const std::string fuse = work_ + "/gvfs";
  fs::create_directories(fuse, ec);
  mount_point_ = fuse;
  const std::string log = work_ + "/gvfsd-fuse.log";
  if (!spawn({"/usr/libexec/gvfsd-fuse", fuse, "-f"}, log, client_, session)) return false;
  fs::remove(where_, ec);
  fs::create_directory_symlink(
      fuse + "/smb-share:port=" + std::to_string(port) + ",server=127.0.0.1,share=share", where_,
      ec);
  const std::string url = "smb://127.0.0.1:" + std::to_string(port) + "/share";
  pid_t gio;
  // -a logs in as an anonymous user, so that gio does not ask for a name and password.
  if (!spawn({"gio", "mount", "-a", url}, work_ + "/gio.log", gio, session)) return false;
  const auto gio_deadline = Clock::now() + kStartWait;
  while (alive(gio) && Clock::now() < gio_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends a gio that hangs and returns at once for one that has ended. Its exit status is not
  // looked at: whether the share shows at where_ decides.
  stop(gio);
  return wait_for_mount(client_, log);
}

// The order matters: unmounting comes while client and server still answer, since a FUSE file
// system whose server is gone can block or fail those who touch it. If the mount is busy,
// MNT_DETACH takes it out of the tree at once and lets the last user finish.
NetworkMount::~NetworkMount() {
  // Also when the mount came up too late to count: umount2 of a folder that is no mount point
  // fails and does nothing.
  if (client_ > 0 && ::umount2(mount_point_.c_str(), 0) != 0) {
    ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  stop(client_);
  // Later servers depend on earlier ones. For gvfs the list is smbd, the bus, gvfsd, so gvfsd ends
  // first and smbd last.
  for (auto it = servers_.rbegin(); it != servers_.rend(); ++it) stop(*it);
}

}  // namespace quorvel::testing
