// Request capture: who asked for what, read from the engine's request arrays at request start
// (command line, host, URI, method, client address, user agent, referer, user id), and the
// optional parameter and header messages sent right after the start packet. Also the lookup of
// one incoming header by its name, shared with the trace headers.
#pragma once

// The copy, in request memory, of the server-array entry of header `name` (x-tvek-mst is looked
// up under HTTP_X_TVEK_MST); none when the name is none or empty, when the request has no server
// array, when the entry is missing or when its value is not a string. No length limit; the caller
// frees the copy.
char* tarvek_get_header(const char* name);
