// A stand-in monitoring server for the demo: prints every JSON report it
// receives (and with -v every metric datagram), and answers each report
// with 200. It ends with its parent.
//   qv-standin [-v] [port]   (UDP and TCP on 127.0.0.1, default 6273)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int bound(int type, uint16_t port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("qv-standin: bind");
    exit(1);
  }
  if (type == SOCK_STREAM) listen(fd, 8);
  return fd;
}

// type, source and metric behind one-byte lengths, Unix seconds and the
// value's bits as little-endian 64-bit words.
void printDatagram(const uint8_t* p, size_t n) {
  size_t i = 1;
  std::string names[2];
  for (auto& name : names) {
    if (i >= n || i + 1 + p[i] > n) return;
    name.assign(reinterpret_cast<const char*>(p + i + 1), p[i]);
    i += 1 + p[i];
  }
  if (i + 16 > n) return;
  uint64_t words[2] = {0, 0};
  for (int w = 0; w < 2; w++)
    for (int b = 7; b >= 0; b--) words[w] = words[w] << 8 | p[i + 8 * w + b];
  double value;
  memcpy(&value, &words[1], sizeof value);
  printf("udp  %s %s = %g @ %lld\n", names[0].c_str(), names[1].c_str(), value,
         (long long)int64_t(words[0]));
}

// Reads one request (headers and a body of Content-Length bytes), prints
// its target and body, answers 200 and closes.
void serveReport(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  size_t want = std::string::npos;
  for (;;) {
    size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      want = end + 4 + (cl < end ? strtoul(in.c_str() + cl + 16, nullptr, 10) : 0);
    }
    if (want != std::string::npos && in.size() >= want) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  size_t end = in.find("\r\n\r\n");
  std::string line = in.substr(0, in.find("\r\n"));
  printf("http %s %s\n", line.c_str(), end == std::string::npos ? "" : in.c_str() + end + 4);
  static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!write(fd, answer, sizeof answer - 1);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  bool verbose = argc > 1 && strcmp(argv[1], "-v") == 0;
  if (verbose) argc--, argv++;
  uint16_t port = uint16_t(argc > 1 ? atoi(argv[1]) : 6273);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  pollfd fds[2] = {{bound(SOCK_DGRAM, port), POLLIN, 0}, {bound(SOCK_STREAM, port), POLLIN, 0}};
  printf("qv-standin: listening on 127.0.0.1:%u (udp and tcp)\n", port);
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint8_t d[2048];
      ssize_t n = recv(fds[0].fd, d, sizeof d, 0);
      if (n > 0 && verbose) printDatagram(d, size_t(n));
    }
    if (fds[1].revents & POLLIN) serveReport(fds[1].fd);
  }
}
