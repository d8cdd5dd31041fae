#pragma once
// The backend services the shell's job bookkeeping calls, made over the process's backend client.

#include "shell/home_shell.h"

class SupabaseClient;

// `client` is none when the backend is not configured; the services are then left empty and the
// shell skips that part of its bookkeeping.
HomeShell::Services shellServices(SupabaseClient* client);
