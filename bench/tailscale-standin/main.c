// A native stand-in of the Tailscale tool and daemon for the idle benchmark, so that a
// tool call costs what starting a small native program costs (the Python doubles of the
// tests cost several times more per start). One program, two roles, chosen by the name
// it is started under:
//
//   tailscaled --tun=userspace-networking --no-logs-no-support --socket S --state F
//     Listens on the socket S (a stale file there is removed first; mode 0666) and
//     answers every connection with the network state kept in F, a text of
//     "Key value" lines that the benchmark writes:
//       BackendState Running
//       DNSName korvela.tail1a2b3c.ts.net.
//       ControlURL https://controlplane.tailscale.com
//       Serve https 443 http://127.0.0.1:8000      (one line per publication)
//     F is created with "BackendState NeedsLogin" when missing. Re-read per connection,
//     so a change made elsewhere shows at the next call. SIGTERM removes S and ends it.
//
//   tailscale [--socket S | --socket=S] status --json | serve status | debug prefs
//     Asks the daemon on S (default /var/run/tailscale/tailscaled.sock) and answers as
//     the real tool does: JSON on standard output, refusals on standard error, the real
//     texts and exit codes. With no daemon answering it retries for about 2 s, then says
//     "failed to connect to local tailscaled; it doesn't appear to be running" and exits
//     1. Every call is appended, its arguments on one line, to "calls.log" beside the
//     program, so the benchmark can count them.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum { stateLimit = 65536, maxServed = 8 };

// ---- the network state ----

struct Served {
    char scheme[8];
    int port;
    char target[256];
};

struct State {
    char backendState[32];
    char dnsName[256];
    char controlURL[256];
    char operatorUser[64];
    struct Served served[maxServed];
    int servedCount;
};

static void copyField(char* to, size_t size, const char* from)
{
    snprintf(to, size, "%s", from);
}

static void parseState(char* text, struct State* state)
{
    memset(state, 0, sizeof *state);
    copyField(state->backendState, sizeof state->backendState, "NeedsLogin");
    copyField(state->controlURL, sizeof state->controlURL, "https://controlplane.tailscale.com");
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        char* value = strchr(line, ' ');
        if (!value)
            continue;
        *value++ = '\0';
        if (strcmp(line, "BackendState") == 0)
            copyField(state->backendState, sizeof state->backendState, value);
        else if (strcmp(line, "DNSName") == 0)
            copyField(state->dnsName, sizeof state->dnsName, value);
        else if (strcmp(line, "ControlURL") == 0)
            copyField(state->controlURL, sizeof state->controlURL, value);
        else if (strcmp(line, "OperatorUser") == 0)
            copyField(state->operatorUser, sizeof state->operatorUser, value);
        else if (strcmp(line, "Serve") == 0 && state->servedCount < maxServed) {
            struct Served* s = &state->served[state->servedCount];
            if (sscanf(value, "%7s %d %255s", s->scheme, &s->port, s->target) == 3)
                ++state->servedCount;
        }
    }
}

// ---- output ----

static void say(FILE* to, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(to, format, args);
    va_end(args);
}

// A JSON string literal of `text`.
static void jsonString(FILE* to, const char* text)
{
    fputc('"', to);
    for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            fprintf(to, "\\%c", *c);
        else if (*c < 0x20)
            fprintf(to, "\\u%04x", *c);
        else
            fputc(*c, to);
    }
    fputc('"', to);
}

static int running(const struct State* state)
{
    return strcmp(state->backendState, "Running") == 0;
}

// The name without its final dot; the short host name is its first label.
static void names(const struct State* state, char* full, size_t fullSize, char* host, size_t hostSize)
{
    copyField(full, fullSize, state->dnsName);
    size_t length = strlen(full);
    if (length && full[length - 1] == '.')
        full[length - 1] = '\0';
    copyField(host, hostSize, full[0] ? full : "korvela");
    char* dot = strchr(host, '.');
    if (dot)
        *dot = '\0';
}

// JSON like the real tool's: indented by two spaces, no line feed at the end.
static int statusJson(const struct State* state)
{
    char full[256], host[256];
    names(state, full, sizeof full, host, sizeof host);
    const char* suffix = strchr(full, '.');
    say(stdout, "{\n  \"Version\": \"1.82.0-standin\",\n  \"TUN\": false,\n  \"BackendState\": ");
    jsonString(stdout, state->backendState);
    say(stdout, ",\n  \"AuthURL\": \"\",\n  \"TailscaleIPs\": [\n    \"100.64.0.1\",\n    \"fd7a:115c:a1e0::1\"\n  ],\n");
    say(stdout, "  \"Self\": {\n    \"ID\": \"nStandin\",\n    \"PublicKey\": \"nodekey:0000\",\n    \"HostName\": ");
    jsonString(stdout, host);
    say(stdout, ",\n    \"DNSName\": ");
    jsonString(stdout, state->dnsName);
    say(stdout, ",\n    \"OS\": \"linux\",\n    \"TailscaleIPs\": [\n      \"100.64.0.1\",\n      \"fd7a:115c:a1e0::1\"\n    ],\n");
    say(stdout, "    \"Online\": %s,\n    \"Active\": false\n  },\n", running(state) ? "true" : "false");
    say(stdout, "  \"Health\": null,\n  \"MagicDNSSuffix\": ");
    jsonString(stdout, suffix ? suffix + 1 : "");
    say(stdout, ",\n  \"CurrentTailnet\": null,\n  \"Peer\": null,\n  \"User\": null\n}");
    return 0;
}

static int serveStatus(const struct State* state)
{
    if (!running(state)) {
        if (strcmp(state->backendState, "Stopped") == 0)
            say(stderr, "Tailscale is stopped.\n");
        else if (strcmp(state->backendState, "NeedsLogin") == 0)
            say(stderr, "Logged out.\n");
        else
            say(stderr, "Tailscale is in state %s.\n", state->backendState);
        return 1;
    }
    if (state->servedCount == 0) {
        say(stdout, "No serve config\n");
        return 0;
    }
    char full[256], host[256];
    names(state, full, sizeof full, host, sizeof host);
    for (int i = 0; i < state->servedCount; ++i) {
        const struct Served* s = &state->served[i];
        char port[16] = "";
        if (s->port != 443 && s->port != 80)
            snprintf(port, sizeof port, ":%d", s->port);
        if (strcmp(s->scheme, "http") == 0)
            say(stdout, "http://%s%s (tailnet only)\n", host, port);
        say(stdout, "%s://%s%s (tailnet only)\n|-- / proxy %s\n\n", s->scheme, full, port, s->target);
    }
    return 0;
}

static int debugPrefs(const struct State* state)
{
    say(stdout, "{\n  \"ControlURL\": ");
    jsonString(stdout, state->controlURL);
    say(stdout, ",\n  \"RouteAll\": false,\n  \"ExitNodeID\": \"\",\n  \"CorpDNS\": true,\n  \"WantRunning\": %s,\n",
        running(state) ? "true" : "false");
    say(stdout, "  \"LoggedOut\": %s,\n  \"ShieldsUp\": false,\n  \"Hostname\": \"\",\n  \"OperatorUser\": ",
        strcmp(state->backendState, "NeedsLogin") == 0 ? "true" : "false");
    jsonString(stdout, state->operatorUser);
    say(stdout, ",\n  \"RunSSH\": false\n}\n");
    return 0;
}

// ---- the daemon ----

static const char* option(int argc, char** argv, const char* name)
{
    size_t length = strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], name) == 0 && i + 1 < argc)
            return argv[i + 1];
        if (strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return argv[i] + length + 1;
    }
    return NULL;
}

static int socketAddress(const char* path, struct sockaddr_un* address)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address->sun_path)
        return -1;
    strcpy(address->sun_path, path);
    return 0;
}

// Reads up to stateLimit - 1 bytes of `path`; empty when unreadable.
static size_t readFile(const char* path, char* into)
{
    size_t total = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n;
        while (total < stateLimit - 1 && (n = read(fd, into + total, stateLimit - 1 - total)) > 0)
            total += (size_t)n;
        close(fd);
    }
    into[total] = '\0';
    return total;
}

static const char* listening;

static void stop(int signal)
{
    (void)signal;
    if (listening)
        unlink(listening);
    _exit(0);
}

static int daemonMain(int argc, char** argv)
{
    const char* socketPath = option(argc, argv, "--socket");
    const char* statePath = option(argc, argv, "--state");
    if (!socketPath || !statePath) {
        say(stderr, "tailscaled: --socket and --state are required\n");
        return 2;
    }
    if (access(statePath, F_OK) != 0) {
        int fd = open(statePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static const char initial[] = "BackendState NeedsLogin\n";
            if (write(fd, initial, sizeof initial - 1) < 0)
                say(stderr, "tailscaled: %s: %s\n", statePath, strerror(errno));
            close(fd);
        }
    }
    struct sockaddr_un address;
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || socketAddress(socketPath, &address) != 0) {
        say(stderr, "tailscaled: cannot listen on %s\n", socketPath);
        return 1;
    }
    unlink(socketPath);  // a stale socket of a daemon that died
    if (bind(server, (struct sockaddr*)&address, sizeof address) != 0 || listen(server, 16) != 0) {
        say(stderr, "tailscaled: listen: %s: %s\n", socketPath, strerror(errno));
        return 1;
    }
    chmod(socketPath, 0666);
    listening = socketPath;
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    signal(SIGPIPE, SIG_IGN);
    say(stdout, "tailscaled stand-in %d listening on %s\n", (int)getpid(), socketPath);
    fflush(stdout);

    static char state[stateLimit];
    for (;;) {
        int client = accept4(server, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        const struct timeval patience = {1, 0};
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        char request[64];
        if (read(client, request, sizeof request) > 0) {
            size_t length = readFile(statePath, state);
            for (size_t sent = 0; sent < length;) {
                ssize_t n = write(client, state + sent, length - sent);
                if (n <= 0)
                    break;
                sent += (size_t)n;
            }
        }
        close(client);
    }
}

// ---- the tool ----

// The state from the daemon on `path`; -1 when none answers.
static int askDaemon(const char* path, char* into)
{
    struct sockaddr_un address;
    if (socketAddress(path, &address) != 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0 || write(fd, "state\n", 6) != 6) {
        close(fd);
        return -1;
    }
    size_t total = 0;
    ssize_t n;
    while (total < stateLimit - 1 && (n = read(fd, into + total, stateLimit - 1 - total)) > 0)
        total += (size_t)n;
    close(fd);
    into[total] = '\0';
    return 0;
}

static void logCall(const char* program, int argc, char** argv)
{
    char log[4096];
    const char* slash = strrchr(program, '/');
    if (slash)
        snprintf(log, sizeof log, "%.*s/calls.log", (int)(slash - program), program);
    else
        snprintf(log, sizeof log, "calls.log");
    char line[4096] = "";
    for (int i = 1; i < argc; ++i) {
        if (strlen(line) + strlen(argv[i]) + 2 >= sizeof line)
            break;
        if (i > 1)
            strcat(line, " ");
        strcat(line, argv[i]);
    }
    strcat(line, "\n");
    size_t used = strlen(line);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, used) < 0)
            say(stderr, "tailscale: %s: %s\n", log, strerror(errno));
        close(fd);
    }
}

static int toolMain(int argc, char** argv)
{
    logCall(argv[0], argc, argv);
    const char* socketPath = "/var/run/tailscale/tailscaled.sock";
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "--socket") == 0) {
        socketPath = argv[2];
        first = 3;
    } else if (argc > 1 && strncmp(argv[1], "--socket=", 9) == 0) {
        socketPath = argv[1] + 9;
        first = 2;
    }
    char** command = argv + first;
    int count = argc - first;
    enum { Status, Serve, Prefs } which;
    if (count == 2 && strcmp(command[0], "status") == 0 && strcmp(command[1], "--json") == 0)
        which = Status;
    else if (count == 2 && strcmp(command[0], "serve") == 0 && strcmp(command[1], "status") == 0)
        which = Serve;
    else if (count == 2 && strcmp(command[0], "debug") == 0 && strcmp(command[1], "prefs") == 0)
        which = Prefs;
    else {
        say(stderr, "tailscale stand-in: only \"status --json\", \"serve status\" and \"debug prefs\"\n");
        return 2;
    }

    // The real tool keeps trying for about 2 s before it gives up on the daemon.
    static char text[stateLimit];
    const struct timespec pause = {0, 100 * 1000 * 1000};
    int answered = askDaemon(socketPath, text);
    for (int attempt = 0; answered != 0 && attempt < 20; ++attempt) {
        nanosleep(&pause, NULL);
        answered = askDaemon(socketPath, text);
    }
    if (answered != 0) {
        say(stderr, "failed to connect to local tailscaled; it doesn't appear to be running\n");
        return 1;
    }
    struct State state;
    parseState(text, &state);
    switch (which) {
    case Status: return statusJson(&state);
    case Serve: return serveStatus(&state);
    case Prefs: return debugPrefs(&state);
    }
    return 2;
}

int main(int argc, char** argv)
{
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    return strcmp(name, "tailscaled") == 0 ? daemonMain(argc, argv) : toolMain(argc, argv);
}
