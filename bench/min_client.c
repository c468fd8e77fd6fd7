/* The smallest possible caller, for comparison with tavrinctl: one connect, one request, one
 * reply, "true" or "false" on stdout. Linked statically.
 *   min_client SOCKET COMMAND-LINE */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* Packs a header, the token and the command line into one packet, then checks the reply's header
   words before using its value. The exit status is 0 for true, 1 for false and 2 when no valid
   answer was obtained. */
static const char kToken[] = "vendor.ombrel.hardware.tavrin.ITavrins";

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

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    size_t length = strlen(argv[2]);
    /* Keeps the request inside its buffer: 8 + 44 + 4004 = 4056 bytes at most, of 4160. */
    if (length > 4000) return 2;
    char request[4096 + 64];
    uint32_t header[2] = {0x51525654u, 1u};
    memcpy(request, header, 8);
    size_t size = 8 + putString(request + 8, kToken, sizeof(kToken) - 1);
    size += putString(request + size, argv[2], length);

    struct sockaddr_un addr = {0};
    addr.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof(addr.sun_path)) return 2;
    strcpy(addr.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof(addr)) != 0) return 2;
    if (send(fd, request, size, 0) != (ssize_t)size) return 2;
    int32_t reply[4];
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    /* magic, transport status, exception, value */
    if (n != 16 || (uint32_t)reply[0] != 0x50525654u || reply[1] != 0 || reply[2] != 0) return 2;
    puts(reply[3] ? "true" : "false");
    return reply[3] ? 0 : 1;
}
