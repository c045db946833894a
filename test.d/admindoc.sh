#!/usr/bin/env bash
# Fuzzes the check of a server's administration document: whatever passes it,
# the toolkit's XML reader must find no deeper than the check allows. Seeded
# with fuzz/admin_document_seeds and the simulated hub's sample documents.
cd "$(dirname "$0")/.." || exit 1
exec scripts/fuzz.sh admin_document_fuzz tests/dialogs/regress 16384 \
  fuzz/admin_document_seeds/* tools/simhub/admin/*.xml
