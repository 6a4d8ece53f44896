// The infrastructure-mode libraries (Internet sockets, access points, name
// resolution, HTTP, SSL, network modules and the HTML viewer) answered as a
// PSP with no network: every call succeeds without effect or fails at once
// with a fixed code, and nothing waits. Only ad hoc play reaches others.
#include <cstdio>
#include <string>

#include "adhoc/guest_state.h"
#include "core/runtime.h"
#include "kernel/kernel.h"
#include "kernel/log.h"
#include "kernel/module_registrations.h"
#include "kernel/registrar.h"
#include "system/guest_access.h"
#include "system/utility_dialog.h"

namespace kelvane {

namespace {

using ambrel::AllegrexContext;
using ambrel::GuestMemory;
using ambrel::Runtime;

// All bits set, which a game reading the result as a signed word sees as -1.
constexpr uint32_t kFailed = 0xFFFFFFFF;
// Combined with an errno value to make the library's own error code: 51 is 0x33 and gives
// 0x80410033.
constexpr uint32_t kPspErrorBase = 0x80410000;
constexpr uint32_t kErrorApctlNoAccessPoint = 0x80410A04;
constexpr uint32_t kErrorResolverFailed = 0x80410408;
constexpr uint32_t kErrorHttpNoNetwork = 0x80431100;

// BSD errno values.
constexpr int32_t kWouldBlock = 35;
// These are the BSD numbers, which differ from the host's on some platforms, so the host's errno
// constants must not be put in their place.
constexpr int32_t kNetworkUnreachable = 51;
constexpr int32_t kNotConnected = 57;

// The IPv4 address family, AF_INET.
constexpr uint32_t kInetFamily = 2;
constexpr uint32_t kSockaddrSize = 16;
constexpr uint32_t kAddressTextBytes = 64;

// What the offline answers remember between calls. Ids start at 1 and only count up; closing or
// deleting something does not give its number back. The errno is that of the latest failing call
// and is not cleared by a call that succeeds. A viewer status of 0 means that no viewer is open.
struct OfflineState {
    uint32_t next_socket_id = 1;
    uint32_t next_apctl_handler_id = 1;
    uint32_t next_resolver_id = 1;
    uint32_t next_http_id = 1;
    int32_t last_errno = 0;
    uint32_t html_viewer_status = 0;
};

// One state for all the handlers, built on first use.
OfflineState& offline() {
    static OfflineState state;
    return state;
}

// The key holds the function's name, so each function has its own entry with log_once and one does
// not silence another.
void note_offline_call(const std::string& function) {
    log_once("net-offline-" + function,
             "[net] " + function + " (UNVERIFIED: no game traced yet; answered as a PSP with no network)");
}

// Makes a handler that gives the same answer on every call. Name and value are captured by copy,
// because the handler runs long after the registering loop and its temporary string are gone.
HleHandler answering(const std::string& function, uint32_t value) {
    return [function, value](Runtime&, AllegrexContext& ctx) {
        note_offline_call(function);
        kernel().finish(ctx, value);
    };
}

// Makes a handler that fails as a BSD call does: the game gets -1 and finds the reason through
// sceNetInetGetErrno or sceNetInetGetPspError.
HleHandler failing(const std::string& function, int32_t error) {
    return [function, error](Runtime&, AllegrexContext& ctx) {
        note_offline_call(function);
        offline().last_errno = error;
        kernel().finish(ctx, kFailed);
    };
}

// Templates, connections and requests draw on one counter, so ids of different kinds cannot
// coincide: a game that makes one of each in turn gets 1, 2 and 3.
HleHandler new_http_id(const std::string& function) {
    return [function](Runtime&, AllegrexContext& ctx) {
        note_offline_call(function);
        kernel().finish(ctx, offline().next_http_id++);
    };
}

// A handler that reports its name and then answers with `body`.
template <typename Body>
HleHandler reporting(const std::string& function, Body body) {
    // The body runs before the call is finished, so its output words are in guest memory by the
    // time the game has the result. What it returns becomes the call's result.
    return [function, body](Runtime& runtime, AllegrexContext& ctx) {
        note_offline_call(function);
        kernel().finish(ctx, body(runtime.memory, ctx));
    };
}

// Output words of these calls go where the game points; a null or unusable
// address is skipped.
void put_word(GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0 && memory.contains(address, 4)) {
        memory.store32(address, value);
    }
}

// Turns dotted decimal text into an address, or fails with -1. It leaves the errno alone.
uint32_t inet_addr(GuestMemory& memory, AllegrexContext& ctx) {
    const std::string text = read_cstring(memory, argument(ctx, 0), kAddressTextBytes, PastMemory::cut);
    unsigned parts[4] = {};
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &extra) != 4) {
        return kFailed;
    }
    uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        // Each part must fit in a byte; 256 would otherwise spill into its neighbour.
        if (parts[i] > 255) {
            return kFailed;
        }
        address |= parts[i] << (8 * i);
    }
    return address;
}

// The reverse of inet_addr. On success the result is the address of the game's buffer, and on
// failure 0, as with the BSD function.
uint32_t inet_ntop(GuestMemory& memory, AllegrexContext& ctx) {
    const uint32_t family = argument(ctx, 0);
    const uint32_t source = argument(ctx, 1);
    const uint32_t destination = argument(ctx, 2);
    const uint32_t size = argument(ctx, 3);
    if (!memory.contains(source, 4)) {
        return 0;
    }
    const uint32_t address = memory.load32(source);
    char text[16];
    // The lowest byte is printed first, so 0x0100A8C0 reads 192.168.0.1.
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF,
                  address >> 24);
    const std::string written(text);
    if (family != kInetFamily || written.size() >= size || !memory.contains(destination, written.size() + 1)) {
        return 0;
    }
    write_cstring(memory, destination, written, size);
    return destination;
}

// Answers with an IPv4 socket address whose port and address are all zero, as for a socket that is
// bound to nothing. The socket number is not checked.
uint32_t get_sockname(GuestMemory& memory, AllegrexContext& ctx) {
    const uint32_t buffer = argument(ctx, 1);
    if (buffer != 0 && memory.contains(buffer, kSockaddrSize)) {
        // In the BSD layout the first byte is the structure's length and the second its family.
        memory.store8(buffer, kSockaddrSize);
        memory.store8(buffer + 1, kInetFamily);
        for (uint32_t i = 2; i < kSockaddrSize; ++i) {
            memory.store8(buffer + i, 0);
        }
    }
    // The length is written even when the address buffer was null or unusable, since the two
    // outputs are tested separately.
    put_word(memory, argument(ctx, 2), kSockaddrSize);
    return 0;
}

// Hands out a new resolver id through the game's pointer. An id is used up only when it could be
// written, but the call reports success either way.
uint32_t resolver_create(GuestMemory& memory, AllegrexContext& ctx) {
    const uint32_t address = argument(ctx, 0);
    if (address != 0 && memory.contains(address, 4)) {
        memory.store32(address, offline().next_resolver_id++);
    }
    return 0;
}

void register_inet(HleRegistrar& registrar) {
    const char* module = "sceNetInet";
    for (const char* name : {"sceNetInetInit", "sceNetInetTerm"}) {
        registrar.add(module, name, answering(name, 0));
    }
    // Sockets can be made, bound and closed at will, and each gets a fresh number. The failure
    // comes only with the calls that need another machine.
    registrar.add(module, "sceNetInetSocket", reporting("sceNetInetSocket", [](GuestMemory&, AllegrexContext&) {
                      return offline().next_socket_id++;
                  }));
    for (const char* name : {"sceNetInetBind", "sceNetInetListen", "sceNetInetClose", "sceNetInetCloseWithRST",
                             "sceNetInetSetsockopt", "sceNetInetShutdown"}) {
        registrar.add(module, name, answering(name, 0));
    }
    // Each call fails in the way that suits it. Connect and Sendto find the network unreachable,
    // Send and Recv find no connection, and Recvfrom and Accept report that nothing has come in
    // yet, so a game that polls them simply goes on polling.
    const std::pair<const char*, int32_t> failures[] = {
        {"sceNetInetConnect", kNetworkUnreachable}, {"sceNetInetSend", kNotConnected},
        {"sceNetInetSendto", kNetworkUnreachable},  {"sceNetInetRecv", kNotConnected},
        {"sceNetInetRecvfrom", kWouldBlock},        {"sceNetInetAccept", kWouldBlock},
        {"sceNetInetGetpeername", kNotConnected},
    };
    for (const auto& [name, error] : failures) {
        registrar.add(module, name, failing(name, error));
    }
    registrar.add(module, "sceNetInetGetsockopt",
                  reporting("sceNetInetGetsockopt", [](GuestMemory& memory, AllegrexContext& ctx) {
                      // Any option reads as a 4-byte zero: the value goes to the fourth argument's
                      // address and its length to the fifth's.
                      put_word(memory, argument(ctx, 3), 0);
                      put_word(memory, argument(ctx, 4), 4);
                      return 0u;
                  }));
    registrar.add(module, "sceNetInetGetsockname", reporting("sceNetInetGetsockname", get_sockname));
    // A result of 0 says that no socket is ready. It is given at once, without regard to the
    // timeout the game passed.
    registrar.add(module, "sceNetInetSelect", answering("sceNetInetSelect", 0));
    // Finished directly and not through reporting, so asking for the errno leaves no note in the
    // log. Reading it does not clear it.
    registrar.add(module, "sceNetInetGetErrno", [](Runtime&, AllegrexContext& ctx) {
        kernel().finish(ctx, static_cast<uint32_t>(offline().last_errno));
    });
    registrar.add(module, "sceNetInetGetPspError",
                  reporting("sceNetInetGetPspError", [](GuestMemory&, AllegrexContext&) {
                      const int32_t error = offline().last_errno;
                      // No error stays a plain 0 and does not become the bare base code. After a
                      // failed Send, 57 is 0x39 and gives 0x80410039.
                      return error == 0 ? 0u : (static_cast<uint32_t>(error) | kPspErrorBase);
                  }));
    registrar.add(module, "sceNetInetGetTcpcbstat", answering("sceNetInetGetTcpcbstat", 0));
    registrar.add(module, "sceNetInetInetAddr", reporting("sceNetInetInetAddr", inet_addr));
    registrar.add(module, "sceNetInetInetNtop", reporting("sceNetInetInetNtop", inet_ntop));
}

void register_apctl_and_resolver(HleRegistrar& registrar) {
    const char* apctl = "sceNetApctl";
    for (const char* name : {"sceNetApctlInit", "sceNetApctlTerm", "sceNetApctlDelHandler", "sceNetApctlDisconnect"}) {
        registrar.add(apctl, name, answering(name, 0));
    }
    // The game gets an id but its handler is not kept, so it is not called either. That matches
    // DelHandler, which has nothing to remove.
    registrar.add(apctl, "sceNetApctlAddHandler",
                  reporting("sceNetApctlAddHandler", [](GuestMemory&, AllegrexContext&) {
                      return offline().next_apctl_handler_id++;
                  }));
    registrar.add(apctl, "sceNetApctlGetInfo", answering("sceNetApctlGetInfo", kErrorApctlNoAccessPoint));
    registrar.try_add(apctl, "sceNetApctlConnect", answering("sceNetApctlConnect", kErrorApctlNoAccessPoint));
    // The state word is 0 at every query, in keeping with Connect, which finds no access point.
    registrar.try_add(apctl, "sceNetApctlGetState",
                      reporting("sceNetApctlGetState", [](GuestMemory& memory, AllegrexContext& ctx) {
                          put_word(memory, argument(ctx, 0), 0);
                          return 0u;
                      }));

    const char* resolver = "sceNetResolver";
    for (const char* name : {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete"}) {
        registrar.add(resolver, name, answering(name, 0));
    }
    // A resolver can be created and deleted freely; only the lookup itself fails, and at once.
    registrar.add(resolver, "sceNetResolverCreate", reporting("sceNetResolverCreate", resolver_create));
    registrar.add(resolver, "sceNetResolverStartNtoA", answering("sceNetResolverStartNtoA", kErrorResolverFailed));
}

// Setting up HTTP works throughout: options are accepted and ids handed out, so a game gets as far
// as sending its request. From there on, each call that would need an answer from a server returns
// the no-network code.
void register_http_and_ssl(HleRegistrar& registrar) {
    const char* http = "sceHttp";
    for (const char* name :
         {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
          "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie", "sceHttpSetRecvTimeOut",
          "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut", "sceHttpDisableCookie", "sceHttpDisableCache",
          "sceHttpDisableAuth", "sceHttpAddExtraHeader", "sceHttpSetRedirectCallback", "sceHttpAbortRequest",
          "sceHttpDeleteTemplate", "sceHttpDeleteConnection", "sceHttpDeleteRequest"}) {
        registrar.add(http, name, answering(name, 0));
    }
    for (const char* name : {"sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL", "sceHttpCreateRequestWithURL"}) {
        registrar.add(http, name, new_http_id(name));
    }
    for (const char* name : {"sceHttpSendRequest", "sceHttpReadData", "sceHttpGetStatusCode",
                             "sceHttpGetContentLength", "sceHttpGetAllHeader"}) {
        registrar.add(http, name, answering(name, kErrorHttpNoNetwork));
    }
    // The call itself succeeds; the network error is what it writes to the second argument's
    // address.
    registrar.add(http, "sceHttpGetNetworkPspError",
                  reporting("sceHttpGetNetworkPspError", [](GuestMemory& memory, AllegrexContext& ctx) {
                      put_word(memory, argument(ctx, 1), kErrorHttpNoNetwork);
                      return 0u;
                  }));
    // Both output words are cleared, so the failure is not put down to SSL.
    registrar.add(http, "sceHttpsGetSslError",
                  reporting("sceHttpsGetSslError", [](GuestMemory& memory, AllegrexContext& ctx) {
                      put_word(memory, argument(ctx, 1), 0);
                      put_word(memory, argument(ctx, 2), 0);
                      return 0u;
                  }));
    for (const char* name : {"sceSslInit", "sceSslEnd"}) {
        registrar.add("sceSsl", name, answering(name, 0));
    }
}

// Registers the network module loader and the HTML viewer. The viewer shows nothing but keeps a
// dialog status, so a game that waits for it to open and close sees the steps it expects.
void register_utility_net(HleRegistrar& registrar) {
    for (const char* name : {"sceUtilityLoadNetModule", "sceUtilityUnloadNetModule"}) {
        registrar.add(kUtility, name, answering(name, 0));
    }
    registrar.add(kUtility, "sceUtilityHtmlViewerInitStart",
                  reporting("sceUtilityHtmlViewerInitStart", [](GuestMemory& memory, AllegrexContext& ctx) {
                      // A reference, so that the change below reaches the shared state.
                      uint32_t& status = offline().html_viewer_status;
                      if (status != 0) {
                          return kErrorDialogBusy;
                      }
                      // The null test comes before the offset is added. Otherwise a null parameter
                      // block would give a small address that is not 0, and put_word could no
                      // longer recognise it as null.
                      put_word(memory, argument(ctx, 0) == 0 ? 0 : argument(ctx, 0) + kDialogResultOffset, 0);
                      status = 1;
                      // Written 0u because a lambda without a declared return type needs the same
                      // type in each return.
                      return 0u;
                  }));
    // Update and GetStatus both take a status step, so the viewer gets on whichever of the two a
    // game polls.
    registrar.add(kUtility, "sceUtilityHtmlViewerUpdate", [](Runtime&, AllegrexContext& ctx) {
        advance_dialog(offline().html_viewer_status);
        kernel().finish(ctx, 0);
    });
    registrar.add(kUtility, "sceUtilityHtmlViewerGetStatus", [](Runtime&, AllegrexContext& ctx) {
        kernel().finish(ctx, advance_dialog(offline().html_viewer_status));
    });
    registrar.add(kUtility, "sceUtilityHtmlViewerShutdownStart", [](Runtime&, AllegrexContext& ctx) {
        uint32_t& status = offline().html_viewer_status;
        // With no viewer open the status stays 0. Setting it to 4 would make a closing dialog out
        // of nothing.
        if (status != 0) {
            status = 4;
        }
        kernel().finish(ctx, 0);
    });
}

}  // namespace

// Replaces the whole state, so ids start at 1 again and no errno or viewer is left over from an
// earlier test.
void reset_net_offline_for_tests() { offline() = OfflineState{}; }

void register_net_offline(HleRegistrar& registrar) {
    register_inet(registrar);
    register_apctl_and_resolver(registrar);
    register_http_and_ssl(registrar);
    register_utility_net(registrar);
}

}  // namespace kelvane
