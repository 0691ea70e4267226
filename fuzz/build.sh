#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (on demand; not part of the normal build) and, with
# "run", fuzzes for a while: fuzz/build.sh [run [seconds]]
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-fuzz
mkdir -p "$out/corpus"
# g++ 12's library offers std::expected only to compilers that announce C++20 concepts in full;
# clang 14 handles what the code uses.
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -Wno-builtin-macro-redefined -Wno-macro-redefined
       -D__cpp_concepts=202002L -DBOOST_JSON_NO_LIB -DBOOST_CONTAINER_NO_LIB -Isrc)
sources=(fuzz/http_request_fuzz.cpp src/http/body_decoder.cpp src/http/cors.cpp
         src/http/json_library.cpp src/http/request_body.cpp src/http/response.cpp
         src/http/router.cpp src/http/sign_request_reader.cpp)
clang++ "${flags[@]}" "${sources[@]}" -lz -lbrotlidec -lzstd -o "$out/http_request_fuzz"
echo "built $out/http_request_fuzz"

if [[ "${1:-}" == run ]]; then
    # A few seeds: requests and bodies of the kinds the service takes.
    printf 'OPTIONS /sign_pdf HTTP/1.1\r\norigin: o\r\naccess-control-request-method: POST\r\n\r\n' \
        >"$out/corpus/preflight"
    printf 'POST /sign_bytes HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 26\r\n\r\n{"serial":"a","frase":"b"}' \
        >"$out/corpus/post"
    printf '\0{"serial":"0A","frase":"x","extra":[1,{"a":null}]}' >"$out/corpus/json"
    printf '["a","b"]' >"$out/corpus/array"
    { printf '\1'; printf '{"serial":"a","frase":"b"}' | gzip -c; } >"$out/corpus/gzip"
    "$out/http_request_fuzz" -max_total_time="${2:-60}" -max_len=65536 "$out/corpus"
fi
