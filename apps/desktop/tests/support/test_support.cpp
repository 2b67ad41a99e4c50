#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tessarine::testing {

TempDir::TempDir()
{
    auto base = std::filesystem::temp_directory_path() / "tessarine-test-XXXXXX";
    std::string pattern = base.string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

namespace {

// The first port the kernel hands out on its own, to port-0 binds and outgoing connections alike.
int ephemeral_start()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first && first > 2 ? first : 32768;
}

}

// A port the kernel hands out for outgoing connections may be taken by any client socket between
// this check and the test's bind: under load, with many tests connecting at once, it was ("Address
// already in use"). Ports are drawn below that range instead, where only binds made on purpose land.
std::uint16_t free_port()
{
    static thread_local std::minstd_rand draw(std::random_device {}() ^ static_cast<unsigned>(getpid()));
    int top = ephemeral_start() - 1;
    std::uniform_int_distribution<int> below_ephemeral(std::min(20000, top / 2), top);
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            throw std::runtime_error("no socket for a free port");
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto port = static_cast<std::uint16_t>(below_ephemeral(draw));
        address.sin_port = htons(port);
        bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (bound)
            return port;
    }
    throw std::runtime_error("no free port on 127.0.0.1");
}

std::filesystem::path source_dir() { return TESSARINE_SOURCE_DIR; }
std::filesystem::path binary_dir() { return TESSARINE_BINARY_DIR; }

}
