// Joining the shared system: the handshake with the system server and the attachment of every shared
// object it hands out.
//
// Requests go to the server's queue (key ftok(ROOT/usr/bin/XSRVR, 'q')) with that key as their type; replies
// come back with the requester's process id as their type, so several processes can hand-shake at once.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ipc/shared_control.h"
#include "ipc/sys_message.h"

// Process state of the handshake.
extern key_t SHMSYSSrvKey;  // key of the server's queue; the type of every request
extern int SHMSYSSrvId;     // id of the server's queue
extern int SHMSYSpid;       // own process id; the type of every reply addressed here
extern int SHMSYSshmid;     // shmid of the control block (key word 3)
extern int SHMSYSsemid;     // semaphore set of the control block
extern SysMessage smsgp;    // the request record; only mtype, sender_pid, request and avnum are written
extern SysMessage rmsgp;    // the last reply received
extern std::int32_t akeys[kAkeysWords];  // key table of the last successful handshake

// Brings the system up: request 1, then attaches and clears the control block, writes its semid, resets the
// ring, the point buffer and the flag words and opens the system queue (*qidp). 0, -84, or a handshake
// code (-229, -113, -227, the server's status); on a handshake failure *cvp is set to nullptr.
int InitSys(SharedControl **cvp, int avnum, int *qidp);

// Attaches to the running system: request 4, then the control block (*cvp), the ring, the point buffer,
// the flag words and the system queue (*qidp). 0, -84, or a handshake code; on a handshake failure
// nothing is attached and *cvp is left alone.
int GetAttachedSys(SharedControl **cvp, int avnum, int *qidp);

// Detaches everything, sends the close request and drains the replies addressed to the process. The result
// of sending the close request: 0 or -113.
int CloseAvail();

// Destroys the control block's segment and then its semaphore set; the result of removing the set.
int RemoveShmSys();

// Opens the server's queue and carries out one request that waits for its reply. -229 without the key
// file, -113 (ErrNo set) without the queue, else SendAMessage(request, request).
int GetAttachedServer(int request);

// Sends one request; when wait is not 0, waits for the reply to request `wait`. 0, -113, or as GetAMessage.
int SendAMessage(int request, int wait);

// Waits for the next reply addressed to the process. With wait 0: the reply's request. Otherwise the
// reply's status when it answers request `wait`, else -227 (the reply is consumed either way). -113 when
// the receive fails.
int GetAMessage(int wait);

// Takes a waiting reply without blocking: its request, -228 when none waits, or -113.
int CheckServermessage();
