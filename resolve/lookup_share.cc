/*
 * Checks a phase's options, picks its rows, words its progress and builds the state its threads
 * share. That state has one result slot per table row, and Abandon ends the sharing by taking the
 * table and the results away together under tableMutex.
 */
#include "resolve/lookup_share.h"

#include <stdexcept>

namespace tvk {

TLookupOptions::TLookupOptions(std::shared_ptr<TResolverLayer> resolver, TLinePrinter printLine)
    : resolver(std::move(resolver)), printLine(std::move(printLine)) {
  // The members are tested through this->, since the parameters of the same names have already
  // been moved from.
  if (!this->resolver || !this->printLine) {
    throw std::invalid_argument("the lookups need a resolver and a line printer");
  }
}

std::vector<std::int32_t> SelectRows(const TAddressTable& table, const TLookupOptions& options,
                                     bool addressesOnly) {
  std::vector<std::int32_t> rows;
  const auto take = [&](std::int32_t row) {
    if (!addressesOnly || ConvertAddress(table.Key(row))) rows.push_back(row);
  };
  // A list that is given but empty selects nothing, while no list selects the whole table. Order
  // and duplicates in the list are kept.
  if (options.rows) {
    for (const std::int32_t row : *options.rows) take(row);
  } else {
    for (std::int32_t row = 0; row < table.RowCount(); ++row) take(row);
  }
  return rows;
}

std::string ProgressLine(std::size_t rowsLeft, std::int32_t running) {
  return std::to_string(rowsLeft) + " (" + std::to_string(running) + ")";
}

void ShowProgress(const TProgressPrinter& show, const TLinePrinter& printLine,
                  const TLookupProgress& progress) {
  if (show) {
    show(progress);
  } else {
    printLine(ProgressLine(progress.notStarted, progress.running));
  }
}

TLookupShare::TLookupShare(const TAddressTable& table, const TLookupOptions& options)
    : resolver(options.resolver),
      printLine(options.printLine),
      confirm(options.confirm),
      table(&table),
      results(static_cast<std::size_t>(table.RowCount())) {}

void TLookupShare::MarkStarted(std::int32_t row) {
  std::lock_guard lock(tableMutex);
  results[static_cast<std::size_t>(row)].outcome = TLookupOutcome::Unfinished;
}

// The returned vector is built before the lock is released, so a worker's Store either lands in it
// or finds the table null.
std::vector<TRowResult> TLookupShare::Abandon() {
  std::lock_guard lock(tableMutex);
  table = nullptr;
  abandoned = true;
  return std::move(results);
}

}  // namespace tvk
