// The gdb server's packet reader on arbitrary bytes from a client: each
// input arrives on a fresh connection to a server of a powered-on board,
// the replies are read and thrown away, then the client goes. The board
// never runs (nothing calls run_to), so only the protocol is exercised:
// framing, checksums, acknowledgements, Ctrl-C and every request.
#include "debug/gdb_server.h"
#include "fuzz_target.h"
#include "s3cev40/board.h"

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace velora;

namespace {

int connect_to(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what the server sent, without waiting.
void discard(int fd)
{
    char buf[16384];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Board board(CpuKind::Arm7tdmi);
    static std::unique_ptr<GdbServer> server = [] {
        board.power_on();
        return std::make_unique<GdbServer>(board, 0);
    }();
    const int client = connect_to(server->port());
    if (client < 0)
        return 0;
    server->serve(1000);   // accepts
    size_t sent = 0;
    for (int round = 0; round < 10000 && (sent < size || round < 4); ++round) {
        if (sent < size) {
            const ssize_t n = ::send(client, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
        }
        server->serve(0);
        discard(client);
    }
    ::close(client);
    // The server notices the client has gone (and lets the CPU go).
    for (int i = 0; i < 8; ++i)
        server->serve(0);
    return 0;
}
