// Message queues and the transport of the system message record.
#pragma once

#include <sys/types.h>

#include "ipc/msg_record.h"

// Creates the queue, or opens it if it exists (permission 0660): msqid or -1.
int MakeMsg(key_t key);
// Opens an existing queue: msqid or -1.
int MsgAttach(key_t key);
// Destroys the queue: 0 or -1.
int RemoveMsg(int msqid);

// Sends the record (its mtype and 208 text bytes) to record->qid without waiting. On failure prints
// "PutMsg pid=%d (status=%d): #msgs= %d; #bytes= %d\n" with the queue's state, sleeps one second and sends
// once more. 0, or -1 with errno of the second attempt.
int PutMsg(MsgRecord *record);

// Receives one message of `type` from record->qid into the record from its mtype on, at most 208 text
// bytes. The number of text bytes received, or -1 (ENOMSG: none waiting under IPC_NOWAIT).
int GetMsg(MsgRecord *record, long type, int flags);
