#!/usr/bin/env bash
# Fuzzes the multicast DNS answer reader, seeded with the reader's table
# (fuzz/mdns_seeds).
cd "$(dirname "$0")/.." || exit 1
exec scripts/fuzz.sh mdns_answer_fuzz tests/lookup/regress 2050 fuzz/mdns_seeds/*
