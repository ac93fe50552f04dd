// Times the group-wise registration filter with its own schedule on three
// scanner-sized baselines: 128 x 128 x 60 voxels of 2 mm from a phantom DWI,
// two of them moved by 2 to 3 mm and 2 degrees. Prints seconds per stage and
// per level, the entropy on the check samples at the start and end of every
// level and after each stage, how close the means come to the unmoved
// baseline, the thread count and the peak memory.
#include "itkMultiImageRegistrationFilter.h"

#include "DwiFixture.h"
#include "GroupwiseFixture.h"

#include <itkMultiThreaderBase.h>

#include <sys/resource.h>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Swallows the filter's console lines and notes when each one ended.
class TimedLines : public std::streambuf
{
public:
  // The time is taken when the newline arrives, so it marks the end of the line, not its first
  // character.
  struct Line
  {
    std::string text;
    Clock::time_point time;
  };
  std::vector<Line> lines;

protected:
  // No put area is ever set, so the base class hands every character to this method, one at a
  // time. That is what lets a newline be timed as it is written. Text still without a newline when
  // the run ends stays in current and never reaches lines.
  int overflow(int c) override
  {
    if (c == '\n')
    {
      lines.push_back({current, Clock::now()});
      current.clear();
    }
    else if (c != EOF)
    {
      current.push_back(static_cast<char>(c));
    }
    // Any value other than EOF tells the stream that the character was taken.
    return c;
  }

private:
  std::string current;
};

double seconds(Clock::time_point from, Clock::time_point to)
{
  return std::chrono::duration<double>(to - from).count();
}

// compare() cuts the range to the text's length, so a text shorter than the prefix is simply
// unequal and nothing throws.
bool startsWith(const std::string& text, const std::string& prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What the filter's check line of a level says: "Level 2 check entropy: 0.97
// at its start, 0.96 at its end: kept".
struct LevelCheck
{
  // Both entropies stay as the text the filter printed. An empty start means that no check was
  // read for the level.
  std::string start;
  std::string end;
  bool kept = false;
};

// Cuts the values out between the fixed phrases. In "Level 2 check entropy: 0.97 at its start,
// 0.96 at its end: kept" the phrases begin at 7, 27 and 46, so the start value is the 4 characters
// from 7 + 16 = 23 and the end value the 4 from 27 + 15 = 42. If a phrase is missing, the result
// is the empty check.
LevelCheck parseCheck(const std::string& line)
{
  const std::string entropyText = " check entropy: ";
  const std::string startText = " at its start, ";
  const std::string endText = " at its end: ";
  const std::size_t entropyAt = line.find(entropyText);
  const std::size_t startAt = line.find(startText);
  const std::size_t endAt = line.find(endText);
  LevelCheck check;
  if (entropyAt == std::string::npos || startAt == std::string::npos || endAt == std::string::npos)
  {
    return check;
  }
  const std::size_t startFrom = entropyAt + entropyText.size();
  const std::size_t endFrom = startAt + startText.size();
  check.start = line.substr(startFrom, startAt - startFrom);
  check.end = line.substr(endFrom, endAt - endFrom);
  // The rest of the line must be exactly "kept"; any other ending counts as not kept.
  check.kept = line.compare(endAt + endText.size(), std::string::npos, "kept") == 0;
  return check;
}

// The first motion is zero, so baseline 0 is the unmoved one that main correlates the means with.
// It is resampled like the other two.
std::vector<itk::MultiImageRegistrationFilter::ImagePointer> movedBaselines()
{
  using namespace zentrel::testing;
  DwiParameters parameters;
  parameters.size = {128, 128, 60};
  parameters.gradients = makeGradientTable({3, 6, 1, BaselinePlacement::First});
  const auto dwi = makeDwi(parameters);
  const auto centre = groupwise::imageCentre(extractVolume(dwi, 0));
  const std::vector<groupwise::Affine::Pointer> motions{
      groupwise::rigidMotion(centre, 0.0, {0.0, 0.0, 0.0}),
      groupwise::rigidMotion(centre, 2.0, {2.0, -1.5, 1.0}),
      groupwise::rigidMotion(centre, -2.0, {-2.5, 1.0, -0.5})};
  std::vector<itk::MultiImageRegistrationFilter::ImagePointer> baselines;
  for (unsigned i = 0; i < 3; ++i)
  {
    baselines.push_back(groupwise::resampleThrough(extractVolume(dwi, i), motions[i]));
  }
  return baselines;
}
} // namespace

int main()
{
  const auto baselines = movedBaselines();
  auto filter = itk::MultiImageRegistrationFilter::New();
  filter->SetImages(baselines);

  TimedLines console;
  std::streambuf* terminal = std::cout.rdbuf(&console);
  const auto start = Clock::now();
  filter->Update();
  const auto stop = Clock::now();
  // Must come before the first print below, which would otherwise end up in console.lines, and
  // before console is destroyed.
  std::cout.rdbuf(terminal);

  // Stage boundaries: "Initialize..." ends the set-up, the first B-spline
  // transform line starts the B-spline stage.
  Clock::time_point initialized = start;
  // Without a B-spline line this stays at stop: the affine stage then gets all the time after
  // set-up and the B-spline stage 0 s.
  Clock::time_point bsplineStart = stop;
  // Grows in step with checks, one entry each per "Level: " line, so one index serves both.
  std::vector<std::pair<std::string, Clock::time_point>> levelStarts;
  std::vector<LevelCheck> checks;
  std::string stage = "affine";
  std::string affineEntropy = "not measured";
  std::string bsplineEntropy = "not measured";
  for (const auto& line : console.lines)
  {
    if (line.text == "Initialize...")
    {
      initialized = line.time;
    }
    // Only the first such line moves the boundary. It is tested before the level lines so that the
    // levels after it are labelled with the new stage.
    if (startsWith(line.text, "message: Transform Type: BSpline") && stage == "affine")
    {
      stage = "B-spline";
      bsplineStart = line.time;
    }
    if (startsWith(line.text, "Level: "))
    {
      // Drops the 7 characters of "Level: ", so "Level: 2" becomes "affine level 2".
      levelStarts.emplace_back(stage + " level " + line.text.substr(7), line.time);
      checks.emplace_back();
    }
    if (line.text.find(" check entropy: ") != std::string::npos && !checks.empty())
    {
      // A check belongs to the level opened last. Each one overwrites its stage's entropy, so the
      // stage's last check stands: 0.96 for 0.97 -> 0.96 if kept, 0.97 if not.
      checks.back() = parseCheck(line.text);
      std::string& after = stage == "affine" ? affineEntropy : bsplineEntropy;
      after = checks.back().kept ? checks.back().end : checks.back().start;
    }
    if (startsWith(line.text, "ExceptionObject caught") ||
        line.text.find("skipped") != std::string::npos ||
        line.text.find("gave no result") != std::string::npos)
    {
      std::cout << "note: " << line.text << std::endl;
    }
  }

  rusage usage{};
  // Read before the means below are computed, so their memory is not in the peak; making the
  // baselines is.
  getrusage(RUSAGE_SELF, &usage);
  std::cout << std::fixed << std::setprecision(2);
  std::cout << "group-wise registration of 3 baselines of 128 x 128 x 60 voxels" << std::endl;
  std::cout << "threads: " << itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads()
            << std::endl;
  std::cout << "masks and pyramids:   " << seconds(start, initialized) << " s" << std::endl;
  std::cout << "affine stage:         " << seconds(initialized, bsplineStart) << " s" << std::endl;
  std::cout << "B-spline stage, mean: " << seconds(bsplineStart, stop) << " s" << std::endl;
  for (std::size_t l = 0; l < levelStarts.size(); ++l)
  {
    const bool last = l + 1 == levelStarts.size();
    // The first six characters tell the stages apart: "affine" against "B-spli". The last affine
    // level ends where the B-spline stage starts, not at the first B-spline level, so the set-up
    // between them is not charged to it.
    const bool stageEnds =
        !last && levelStarts[l + 1].first.compare(0, 6, levelStarts[l].first, 0, 6) != 0;
    const auto end = last ? stop : (stageEnds ? bsplineStart : levelStarts[l + 1].second);
    std::cout << "  " << levelStarts[l].first << ": " << seconds(levelStarts[l].second, end) << " s"
              << (last ? " (with the mean)" : "");
    if (!checks[l].start.empty())
    {
      std::cout << ", check entropy " << checks[l].start << " -> " << checks[l].end
                << (checks[l].kept ? ", kept" : ", not kept");
    }
    std::cout << std::endl;
  }
  std::cout << "check entropy after the affine stage:   " << affineEntropy << std::endl;
  std::cout << "check entropy after the B-spline stage: " << bsplineEntropy << std::endl;
  namespace gw = zentrel::testing::groupwise;
  std::vector<const itk::Transform<double, 3, 3>*> affineTransforms;
  for (unsigned i = 0; i < baselines.size(); ++i)
  {
    affineTransforms.push_back(filter->GetAffineTransform(i));
  }
  std::cout << std::setprecision(4);
  // Three means against the same reference: without registration, through the affine transforms
  // alone, and the filter's own output.
  std::cout << "correlation with the unmoved baseline: direct mean "
            << gw::correlation(gw::plainMean(baselines), baselines[0]) << ", affine stage "
            << gw::correlation(gw::meanThrough(baselines, affineTransforms), baselines[0])
            << ", group-wise " << gw::correlation(filter->GetOutput(), baselines[0]) << std::endl;
  std::cout << std::setprecision(2);
  std::cout << "total:                " << seconds(start, stop) << " s" << std::endl;
  // Linux gives ru_maxrss in kilobytes, hence the division by 1024.
  std::cout << "peak memory:          " << usage.ru_maxrss / 1024.0 << " MB" << std::endl;
  return 0;
}
