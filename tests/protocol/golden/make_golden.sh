#!/bin/sh
# Regenerates the golden binary vectors from their text-format sources with
# protoc itself, so the bytes do not come from the library's own encoder.
# Map entries are written ordered by key (--deterministic_output), as the
# library's encoder does.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
schema=$(cd "$here/../../../library/protocol" && pwd)

encode() {  # <message type> <vector name>
  protoc --deterministic_output -I "$schema" --encode="zentrel.proto.$1" \
    zentrel_models.proto zentrel_rtc.proto <"$here/$2.txtpb" >"$here/$2.bin"
}

encode SignalRequest offer_request
encode SignalResponse join_response
encode DataPacket user_packet
encode DataPacket rpc_request
encode DataPacket stream_header
encode DataPacket metrics_batch
