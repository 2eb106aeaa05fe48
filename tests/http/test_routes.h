// The route table the server tests run against over HTTP/1.1 and HTTP/2 alike.
//
//   GET  /hello                  "hello"
//   POST /json                   the JSON body (2 MiB limit) echoed compactly
//   POST /record                 a record {"n": integer} -> "n=N"
//   POST /optional               an optional record -> "none" or "n=N"
//   GET  /items/{id}             a signed 64-bit id -> "id=N"
//   GET  /names/{name}           a decoded text parameter -> "name=..."
//   GET  /query?limit=N          a query record -> "limit=N"
//   POST /upload                 reads the body itself (16 MiB limit) -> "got N"
//   POST /ignore                 never reads the body -> "ignored"
//   POST /forward                reads the body piece by piece and then, whatever the reads
//                                said, "forwards" it: a pause, then a count in `started`
//                                -> "forwarded N" (finaliser)
//   GET  /status/{code}          an empty reply with that status
//   GET  /cookies                the cookie header as seen -> its value
//   GET  /peer                   the peer's address
//   GET  /worker                 "worker=N;", the index of the runtime worker serving it
//   GET  /stream                 "first", then "second" once the test releases it
//                                ("late" when it never does)
//   GET  /stream-forever         "first", then waits until cancelled (finaliser)
//   GET  /slow                   waits until cancelled, then would answer (finaliser)
//   GET  /held                   "released" once the test releases it ("late" when it never does)
//   GET+PUT /config, POST /only-post   for 405 checks
#pragma once

#include <memory>

#include "http/router.h"
#include "probe.h"

namespace http_test {

http::Router build_test_router(std::shared_ptr<Probe> probe);

}  // namespace http_test
