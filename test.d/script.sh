#!/usr/bin/env bash
# Fuzzes the script engine, seeded with the script corpus and fuzz/seeds (the
# syntax forms and small forms of the generated parse cases).
cd "$(dirname "$0")/.." || exit 1
exec scripts/fuzz.sh script_fuzz tests/script/regress 4096 tests/script/corpus/*.chai fuzz/seeds/*
