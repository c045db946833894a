#!/usr/bin/env bash
# Configures build-tsan and builds every program the ThreadSanitizer steps of
# test.d/ run, in one build. The first step to call it pays for all of them
# with every core busy to the end; the later steps find their programs built.
# Built one step at a time, each build's tail (one large test program linking)
# left the other cores idle, nine times over.
set -uo pipefail
cd "$(dirname "$0")/.."
targets=(
  # conn-tsan.sh
  conn_connection_test conn_protocol_handler_test conn_manager_test conn_limits_test conn_end_to_end_test
  conn_admin_road_test simhub
  # device-tsan.sh
  app_test deviceuse_harness_test
  # driver.sh
  hcdsim hcd_test driver_logic_test driver_bridge_test driver_end_to_end_test simhub_test
  # farbridge-tsan.sh
  farbridge_link_test farbridge_handlers_test farbridge_node_test fake_node fake_status_server
  # link-tsan.sh
  link_message_test link_frame_test link_tcp_test link_tls_test link_concurrency_test
  # lookup-tsan.sh
  lookup_manual_test lookup_oneshot_test lookup_end_to_end_test lookup_mdns_codec_test lookup_lite_test
  lookup_reverse_test
  # pipe-tsan.sh
  control_test appplatform_test frontend_test fakesvc
  # rendezvous-tsan.sh
  rendezvous_exchange_test rendezvous_service_test rdvserver rdvpunch
  # rudp-tsan.sh
  rudp_link_test rudp_transport_test rudp_transport_tls_test rudp_transport_conn_test
)
cmake --preset tsan >/dev/null || exit 1
cmake --build --preset tsan -j "$(scripts/jobs.sh)" --target "${targets[@]}"
