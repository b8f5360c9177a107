// The tests that run the program as a child process, capture the process's
// own streams, or use POSIX links, signals and namespaces: on Windows they
// are registered here and skipped with the reason. The program itself is run
// under Windows by CI's end-to-end run (tests/windows/run_under_wine.sh).
#include <gtest/gtest.h>

#include "tests/test_support.h"

namespace tvk {
namespace {

// For tests that need RunTool or a fork of their own. On Windows the helpers define the thread
// priorities alone, so a test calling RunTool would not link there.
constexpr const char* ChildProcess = "runs the program as a child process (fork, exec, pipes)";
// For tests that call the code inside the test process and read what it prints.
// CaptureStandardStreams swaps descriptors 1 and 2 for that, and it too is defined for POSIX only.
constexpr const char* OwnStreams = "captures the test process's own streams (dup2)";
// This reason is about the links, folder permissions and signals a test sets up, not about how it
// runs the code; its entries below are all OutputFileTest ones.
constexpr const char* PosixFiles = "symlinks, sticky folders and POSIX signals";

// An entry gives the suite, the test and one of the three reasons. The reason goes with the test,
// not the suite: DriverTest has entries under both ChildProcess and OwnStreams. The names are
// plain text kept by hand, and nothing here checks them against the tests they stand for, so
// renaming, adding or removing such a test means changing its entry as well.
TVK_SKIPPED_ON_WINDOWS(DriverTest, StartUpDecisions, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, OptionsGoodAndBad, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, AfterTwoDashesAnOutputMayBeginWithThem, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, OutputPathGetsTheLogAndLaterArgumentsAreIgnored, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, OutputMayNameTheInput, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, EmptyInputGivesEmptyOutput, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, FailedRunsReportOnTheMessageStreamAndExitOne, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, BrokenStandardOutputIsReportedNotFatal, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, ClosedStandardStreamsAreWriteErrorsNotLeaks, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, DegenerateLogsStayWithinTheirMemoryBound, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, StandardOutputCarriesOnlyTheLogWhenNoOutputIsNamed, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(DriverTest, ResolutionPhaseFailureEndsTheRunWithoutOutput, OwnStreams)
TVK_SKIPPED_ON_WINDOWS(DriverTest, AnOutputThatCannotBeCreatedFailsBeforeTheResolutionPhase,
                       OwnStreams)
TVK_SKIPPED_ON_WINDOWS(DriverTest, ResolvedValuesReachTheOutput, OwnStreams)
TVK_SKIPPED_ON_WINDOWS(ConsoleTest, LinesFromManyThreadsStayWhole, OwnStreams)
TVK_SKIPPED_ON_WINDOWS(OutputFileTest, LinksAreFollowedAsAShellRedirectFollowsThem, PosixFiles)
TVK_SKIPPED_ON_WINDOWS(OutputFileTest, AnotherUsersLinkInAStickyFolderIsNotFollowed, PosixFiles)
TVK_SKIPPED_ON_WINDOWS(OutputFileTest, NamesUpToTheFolderLimitWork, PosixFiles)
TVK_SKIPPED_ON_WINDOWS(OutputFileTest, ASignalDuringTheWriteLeavesTheOldFileAndNoTemporary,
                       PosixFiles)
TVK_SKIPPED_ON_WINDOWS(OutputFileTest, ASignalDuringTheCacheWriteLeavesTheOldCache, PosixFiles)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, DashIsStandardInputAndStandardOutput,
                       ChildProcess)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, GzipLogsAreReadAndWritten, ChildProcess)
TVK_SKIPPED_ON_WINDOWS(StandardStreamsAndCompressionTest, BrokenOrOtherCompressedLogsAreRefused,
                       ChildProcess)

}  // namespace
}  // namespace tvk
