/*
 * Decodes a ledger text held whole by running the piece-by-piece reader over a source that serves
 * the string.
 */
#include "helper/daemon/TrafficLedgerEntry.h"

#include "helper/daemon/TrafficLedgerDocumentReader.h"

namespace halvern {

bool readLedgerDocument(std::string_view text, TrafficLedgerEntrySink& sink) {
    return TrafficLedgerDocumentReader(textSource(text), sink).read();
}

} // namespace halvern
