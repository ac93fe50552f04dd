#pragma once

#include "QCResult.h"

#include <QString>

class Protocol;

// The words, number forms and rules of the QC-result XML file that both of
// its writers (the batch run and the QC panel) share.
namespace QCResultFormat
{
// Words of the image and diffusion information entries and of DWI Check.
inline const QString pass = QStringLiteral("Pass");
inline const QString failBatch = QStringLiteral("Fail");
inline const QString failPanel = QStringLiteral("Failed");
inline const QString infoNotCheckedBatch = QStringLiteral("Info Not Check");
inline const QString infoNotCheckedPanel = QStringLiteral("Info NOT check");
inline const QString failPipelineTerminated = QStringLiteral("Fail Pipeline Terminated");
inline const QString notSet = QStringLiteral("Not Set");
inline const QString fail = QStringLiteral("Fail");
inline const QString failPipelineTermination = QStringLiteral("Fail Pipeline Termination");
inline const QString notApplicable = QStringLiteral("NA");

// Per-check processing words inside a gradient entry.
inline const QString checkInclude = QStringLiteral("INCLUDE");
inline const QString checkExclude = QStringLiteral("EXCLUDE");

// The processing word of a gradient: code 6 is written "EXCLUDE", codes
// outside 0-6 "INCLUDE".
QString processingWord(int code);

// "NoChange", "Include" or "Exclude"; any other status reads as no change.
QString visualCheckingWord(int status);

// "gradient_0007", "VC_Status_0007": the index zero-filled to four digits.
QString gradientEntryName(int index);
QString visualCheckEntryName(int index);

// Three components, fixed notation with six decimals, single blanks between.
QString direction(const Direction& d);

// Angles, translations, metrics and correlations: %g with six digits.
QString metric(double value);

// "green" when the named metric lies within its limit of the protocol, else
// "red"; an empty string when the name is not a coloured metric.
QString colour(const QString& entryName, double number, Protocol& protocol);

// True for the entry names that carry a green or red element.
bool isColouredMetric(const QString& entryName);

// "Pass" or "Fail": fails when the share of the examined volumes that the
// check excluded is greater than the threshold. No volume examined: "Pass".
QString verdict(int excluded, int examined, double threshold);

// How many gradients the three artefact checks excluded, of how many.
struct ExcludedCounts
{
  int total = 0;
  int slice = 0;
  int interlace = 0;
  int gradient = 0;
};
ExcludedCounts excludedCounts(QCResult& result);

// Where the run really stopped: a check that failed with its own quit flag
// set (for the image check, a size or spacing failure with its flag).
bool imageCheckStopped(Protocol& protocol, QCResult& result);
bool diffusionCheckStopped(Protocol& protocol, QCResult& result);
bool sliceCheckStopped(Protocol& protocol, QCResult& result);
bool interlaceCheckStopped(Protocol& protocol, QCResult& result);

enum class Writer
{
  Batch,
  Panel
};

// The values of DWI Check's "SliceWiseCheck", "InterlaceWiseCheck" and
// "GradientWiseCheck" entries; an empty string means no value. A check after
// one that stopped the run has no verdict: the panel writes "NA" for it. The
// panel also leaves the gradient-wise verdict out whenever an earlier check
// may stop the run; the batch run writes it unless one did.
struct OverallWords
{
  QString slice;
  QString interlace;
  QString gradient;
};
OverallWords overallWords(Protocol& protocol, QCResult& result, Writer writer);

// The value of the "BaselineAverage" entry of "DWI Check", which only a run
// whose averaging fell back to the direct mean has: that average, and why.
QString baselineAverageFallbackWord(QCResult& result);
} // namespace QCResultFormat
