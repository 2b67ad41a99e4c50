#pragma once

// The file layer every connection opens through: the platform's own, except that the frames a
// transaction appends to the write-ahead log are gathered in memory and written with one call
// when the frame that commits it is complete, where SQLite writes each frame with two calls. A
// message routed to 16 terminals commits over 200 frames, and the calls cost far more than the
// bytes they carry.
//
// What is gathered never outlives the write lock, and is written before anything can read it:
// before any read, sync, size, truncation or close of the log, before every lock change and
// memory barrier on the log's index, and at the end of every commit frame, whose write reports
// a failure to SQLite like any other write. Writes that go back into the log (a page written
// twice in one transaction, the checksums rewritten after it) go straight to the file, in order.

namespace tessarine::support::sqlite {

// The layer's name for sqlite3_open_v2, registered on first use.
const char* vfs_name();

}
