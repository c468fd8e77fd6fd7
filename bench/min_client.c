/* The smallest possible caller, for comparison with tavrinctl: one connect, then the two round
 * trips a client library makes for one call (the service's interface descriptor asked and
 * compared, then the call), "true" or "false" on stdout. Linked statically.
 *   min_client SOCKET COMMAND-LINE */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char kToken[] = "vendor.ombrel.hardware.tavrin.ITavrins";
static const uint32_t kRequestMagic = 0x51525654u;  /* "TVRQ" */
static const uint32_t kReplyMagic = 0x50525654u;    /* "TVRP" */
static const uint32_t kInterfaceCode = 0x5f4e5446u; /* "_NTF" */

/* Writes a length, the bytes and zero padding up to a multiple of 4, and returns the space used: 5
   bytes take 4 + 8 = 12. */
static size_t putString(char* out, const char* s, size_t length) {
    int32_t n = (int32_t)length;
    memcpy(out, &n, 4);
    memcpy(out + 4, s, length);
    size_t padded = (length + 3) & ~(size_t)3;
    memset(out + 4 + length, 0, padded - length);
    return 4 + padded;
}

static size_t putHeader(char* out, uint32_t code) {
    uint32_t header[2] = {kRequestMagic, code};
    memcpy(out, header, 8);
    return 8;
}

/* Sends |size| bytes of |request| and receives the reply into |reply|: its length, or -1. */
static ssize_t roundTrip(int fd, const char* request, size_t size, char* reply, size_t room) {
    if (send(fd, request, size, 0) != (ssize_t)size) return -1;
    return recv(fd, reply, room, 0);
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    size_t length = strlen(argv[2]);
    if (length > 4000) return 2;
    struct sockaddr_un addr = {0};
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof(addr.sun_path)) return 2;
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) return 2;

    /* The descriptor: magic, transport status, then the string. */
    char request[4096 + 64];
    char reply[128];
    char expected[64];
    size_t size = putHeader(request, kInterfaceCode);
    size_t descriptor = 8 + putString(expected + 8, kToken, sizeof(kToken) - 1);
    uint32_t replyHeader[2] = {kReplyMagic, 0};
    memcpy(expected, replyHeader, 8);
    ssize_t n = roundTrip(fd, request, size, reply, sizeof(reply));
    if (n != (ssize_t)descriptor || memcmp(reply, expected, descriptor) != 0) return 2;

    size = putHeader(request, 1);
    size += putString(request + size, kToken, sizeof(kToken) - 1);
    size += putString(request + size, argv[2], length);
    int32_t words[4];
    n = roundTrip(fd, request, size, (char*)words, sizeof(words));
    /* magic, transport status, exception, value */
    if (n != 16 || (uint32_t)words[0] != kReplyMagic || words[1] != 0 || words[2] != 0) return 2;
    puts(words[3] ? "true" : "false");
    return words[3] ? 0 : 1;
}
