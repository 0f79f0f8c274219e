// The TLS, crypto and crypt libraries are opened at run time, when the web
// configuration asks for TLS or basic auth. Linked, they were mapped into
// every process, about 1.7 MiB resident of a default instance that never
// calls them.
//
// The program calls them as usual, through their own headers (Asio's SSL
// stream included): this folder defines each function the program calls
// (calls.h), hidden from the dynamic symbol table so it never stands in for
// the library's own, and forwards it to the library's function, looked up
// once. Load() is the checked way in; a call made before it loads on first
// use and ends the process with a message if that fails.
#pragma once

#include "utils/result.h"

namespace crypto_libs {

enum Library : int { Crypto, Ssl, Crypt };

// The libraries' names as the dynamic loader looks them up, by Library.
inline constexpr const char* kLibraryNames[] = {"libcrypto.so.3", "libssl.so.3", "libcrypt.so.1"};

// Opens the three libraries and resolves every call, once per process; later
// calls return the same outcome. They stay loaded for the life of the
// process. The error names the library, or the library and the missing call.
utils::Status Load();

}  // namespace crypto_libs
