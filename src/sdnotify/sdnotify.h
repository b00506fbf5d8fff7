// Notification of the service manager.
//
// The measurement service tells systemd that it is ready ("READY=1") and
// keeps its watchdog fed ("WATCHDOG=1") through the datagram socket named by
// NOTIFY_SOCKET. Without that variable, or when anything fails, Send does
// nothing: the service runs the same with or without systemd.
#pragma once

#include <string_view>

namespace sdnotify {

// Sends `state` as one datagram to $NOTIFY_SOCKET ("@name" is a socket in the
// abstract namespace). Silent on every failure; safe from any thread.
void Send(std::string_view state);

}  // namespace sdnotify
