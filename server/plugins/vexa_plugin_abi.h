/* The entry points the server looks up in its plug-ins and import modules, and the callbacks
 * it hands to import modules. Plain C so that a plug-in can be written in any language that
 * exports C functions; nothing here may depend on C++ beyond the extern "C" guard.
 *
 * Conventions on both sides of the boundary:
 * - functions use the platform's default C calling convention and are exported unmangled
 *   under the names given in the comments (dlsym looks them up by those names);
 * - wide texts are zero-terminated UTF-16 in the machine's byte order (TVexaChar16*);
 *   a text pointer is valid only for the duration of the call;
 * - data pointers point at `length` bytes, valid only for the duration of the call;
 * - no function may let a C++ exception or a longjmp cross the boundary. */
#ifndef VEXA_PLUGIN_ABI_H
#define VEXA_PLUGIN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t TVexaChar16;
#else
typedef uint16_t TVexaChar16;
#endif

/* ---- MQTT publisher: Plugins/Pubrelay/Pubrelay.so ------------------------------------
 * All five entries must be exported, or the server does not use the library at all.
 * Publish may be called from several threads at once, and concurrently with PublishPing. */

/* "Connect": config is one line of JSON naming the server (address, gateway port) and the
 * broker (address, port, user name, password, client identifier, optionally TLS files);
 * every text value is escaped as JSON requires. Returns non-zero when the connection to the
 * broker stands; a publisher may go on trying in the background after returning 0. Called
 * at start-up and from the settings dialog. */
typedef int32_t (*TVexaMqttConnect)(const TVexaChar16* config);

/* "PublishConnect": called with the text "Connect" right after every successful Connect. */
typedef void (*TVexaMqttPublishConnect)(const TVexaChar16* text);

/* "PublishPing": called with the text "On-Line" once a minute while publishing is on. */
typedef void (*TVexaMqttPublishPing)(const TVexaChar16* text);

/* "Publish": one block of data from a gateway. gatewayNumber is the gateway's number as
 * 16 upper-case hexadecimal digits ("0000000012345678"); length > 0. */
typedef void (*TVexaMqttPublish)(const TVexaChar16* gatewayNumber, const uint8_t* data,
                                 int32_t length);

/* "Disconnect": called once before the library is unloaded. */
typedef void (*TVexaMqttDisconnect)(void);

/* "State", optional (a publisher without it is used all the same): what the connection to
 * the broker is doing: 0 none is wanted, 1 connected, 2 not connected and trying again.
 * Called from the user-interface thread; must not block. */
typedef int32_t (*TVexaMqttState)(void);

/* "PluginStats", optional (a publisher without it is used all the same, and so is any other
 * plug-in): the publisher's figures for the server's metrics endpoint. Called from the
 * endpoint's thread, concurrently with every other entry; must answer at once from what it
 * has (atomics, or a lock held only briefly by anyone), never waiting for the network.
 *
 * Versioned by size: the caller zero-fills the record and sets Size to the size of the
 * record it knows. The plug-in fills only the fields that lie wholly within both that Size
 * and its own record, and sets Size to the bytes it filled. The caller reads only the fields
 * within the Size it gets back. Fields are only ever added at the end. Returns non-zero when
 * the record was filled, 0 when the plug-in has nothing to tell (the record is then not
 * read). */
typedef struct TVexaPluginStats {
    uint32_t Size;
    int32_t Connected;       /* 1 while connected to the broker, else 0 */
    uint64_t QueueMessages;  /* messages kept until the broker acknowledges them */
    uint64_t QueueBytes;     /* their payload bytes */
    uint64_t DroppedTotal;   /* messages dropped (no room, refused, unusable) */
    uint64_t PublishedTotal; /* messages the broker acknowledged */
} TVexaPluginStats;
typedef int32_t (*TVexaPluginStatsEntry)(TVexaPluginStats* out);

/* ---- Exchange plug-in: Plugins/FNT4_VexaService/FNT4_VexaService.so ------------------
 * Both entries must be exported. SendToFennet may be called from several threads at once. */

/* "SendToFennet": mode is always 2; number is the gateway number's decimal reading (the
 * integer whose decimal digits are the hexadecimal digits of the number: gateway 0x12345678
 * is passed as 12345678); length > 0. Called before Publish for the same block. */
typedef void (*TVexaSendToFennet)(int32_t mode, int32_t number, const uint8_t* data,
                                  int32_t length);

/* "ServerFree": called once before the library is unloaded. */
typedef void (*TVexaServerFree)(void);

/* ---- Import modules: Utilites/Setloom.so, Utilites/Memloom.so -------------------------
 * The server loads the module, calls Module_ShowWindow on its user-interface thread and
 * unloads the module when the call returns. The callbacks below are valid only during that
 * call and must be called from that same thread. */

/* A callback of one of the types below, passed without its type: the module casts it back to
 * the type its role calls for (see TVexaModuleShowWindow). Null when there is none. */
typedef void (*TVexaProc)(void);

/* "CheckPorts": whether an Ethernet fixed-port connection with this server port and channel
 * port (0 or negative: none) could be added. 0 acceptable; 1 the ports are equal; 2 the
 * server port is not in 1025..65535; 3 a connection already uses the server port; 4 the
 * channel port is not in 1025..65535; 5 a connection already uses the channel port;
 * 255 the check failed. */
typedef int32_t (*TVexaCheckPorts)(int32_t serverPort, int32_t channelPort);

/* "AddEthConnection": adds the connection when CheckPorts accepts the ports. Returns 0 also
 * when the ports were refused (ask CheckPorts for the reason); 255 when the table is full or
 * the addition failed. note (at most 100 characters are kept) may be null. */
typedef int32_t (*TVexaAddEthConnection)(int32_t serverPort, int32_t channelPort,
                                         const TVexaChar16* note);

/* "SetConnectionInfo": sets the description (at most 20 characters kept) and the note (at
 * most 100) of every connection with gateway number idd. 0 when one matched, else 255.
 * Either text may be null (stored as empty). */
typedef int32_t (*TVexaSetConnectionInfo)(const TVexaChar16* description, const TVexaChar16* note,
                                          int64_t idd);

/* "Module_ShowWindow": shows the module's window and returns when the operator closes it;
 * the result is not used. language is the name of the current language ("Русский").
 * Setloom gets procA = TVexaCheckPorts and procB = TVexaAddEthConnection; Memloom gets
 * procA = TVexaSetConnectionInfo and procB = null. */
typedef int32_t (*TVexaModuleShowWindow)(const TVexaChar16* language, TVexaProc procA,
                                         TVexaProc procB);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>
// A plug-in built elsewhere reads the figures record by these offsets.
static_assert(offsetof(TVexaPluginStats, Size) == 0);
static_assert(offsetof(TVexaPluginStats, Connected) == 4);
static_assert(offsetof(TVexaPluginStats, QueueMessages) == 8);
static_assert(offsetof(TVexaPluginStats, QueueBytes) == 16);
static_assert(offsetof(TVexaPluginStats, DroppedTotal) == 24);
static_assert(offsetof(TVexaPluginStats, PublishedTotal) == 32);
static_assert(sizeof(TVexaPluginStats) == 40);
#endif

#endif /* VEXA_PLUGIN_ABI_H */
