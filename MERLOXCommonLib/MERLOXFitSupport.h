#pragma once

// What the registration driver's classes share: the failure they throw in
// place of ending the process, the checks that refuse unworkable settings
// before any work, and the debug texts of their list and object accessors.

#include <itkLightObject.h>
#include <itkMacro.h>
#include <itkObject.h>
#include <itkOutputWindow.h>
#include <itkSpatialObject.h>

#include <sstream>
#include <string>
#include <vector>

namespace itk
{
// A fatal inconsistency or an unworkable setting of the registration driver.
// The driver prints its message first and then throws this; the caller decides
// what becomes of the run (on the desktop the driver runs on a worker thread).
class MERLOXFitFailure : public ExceptionObject
{
public:
  using ExceptionObject::ExceptionObject;
  const char* GetNameOfClass() const override { return "MERLOXFitFailure"; }
};

// Throws a MERLOXFitFailure whose description is `message`.
[[noreturn]] void ThrowMERLOXFitFailure(const char* file, unsigned int line,
                                        const std::string& message);

// Prints `message` as a line on standard output, then throws it.
[[noreturn]] void PrintAndThrowMERLOXFitFailure(const char* file, unsigned int line,
                                                const std::string& message);

namespace MERLOXFitChecks
{
using MaskType = SpatialObject<3>;

// A per-stage list must have one entry or one per stage; `message` is the
// line printed (and thrown) otherwise.
void CheckPerStageListLength(std::size_t listLength, std::size_t numberOfStages,
                             const std::string& message);

// True when `transformType` lists `stage`.
bool ListsStage(const std::vector<std::string>& transformType, const std::string& stage);
bool ListsBSplineStage(const std::vector<std::string>& transformType);

// A B-spline stage needs three grid sizes, each above 1 (the grid spacing
// divides by the size less one).
void CheckSplineGridSize(const std::vector<std::string>& transformType,
                         const std::vector<int>& splineGridSize);

// The outlier clamp divides by 1 - 2 * fraction: a fraction that clamps must
// be below 0.5. Fractions up to FLT_EPSILON, negative and NaN ones included,
// skip the clamp and are no fault.
void CheckOutlierFraction(float removeIntensityOutliers);

// True when `mask` is an image mask with no non-zero voxel: nothing can be
// inside it. Masks of other kinds are not judged here.
bool MaskHoldsNoVoxel(const MaskType* mask);

// Refuses a mask that is given but holds no voxel (`which` names it in the
// message), and a missing mask when `required` (`requiredBy` says for what).
void CheckMask(const MaskType* mask, const std::string& which, bool required,
               const std::string& requiredBy);
} // namespace MERLOXFitChecks

// The object's own printout, or "(none)" for a null pointer: debug texts of
// accessors whose object may be absent.
std::string MERLOXFitPrintout(const LightObject* object);

// " e0 e1 ...": the elements of a list, each after a blank.
template <typename T> std::string MERLOXFitListText(const std::vector<T>& list)
{
  std::ostringstream text;
  for (const auto& element : list)
    text << " " << element;
  return text.str();
}
} // namespace itk

// The toolkit's debug text with a chosen separator after the object's address
// (the list setters write "):" where the others write "): "). Like the
// toolkit's own debug texts, it is compiled out of release builds (NDEBUG).
#if defined(NDEBUG)
#define MERLOXFitDebugTextMacro(separator, x)                                                      \
  {                                                                                                \
  }
#else
#define MERLOXFitDebugTextMacro(separator, x)                                                      \
  {                                                                                                \
    if (this->GetDebug() && ::itk::Object::GetGlobalWarningDisplay())                              \
    {                                                                                              \
      std::ostringstream itkmsg;                                                                   \
      itkmsg << "Debug: In " __FILE__ ", line " << __LINE__ << "\n"                                \
             << this->GetNameOfClass() << " (" << this << ")" << separator x << "\n\n";            \
      ::itk::OutputWindowDisplayDebugText(itkmsg.str().c_str());                                   \
    }                                                                                              \
  }
#endif

// The toolkit's exception of an object, in the form "itk::ERROR: " + class
// name + "(" + address + "): " + message (the toolkit itself now writes
// "ITK ERROR: ").
#define MERLOXFitExceptionMacro(x)                                                                 \
  {                                                                                                \
    std::ostringstream message;                                                                    \
    message << "itk::ERROR: " << this->GetNameOfClass() << "(" << this << "): " x;                 \
    throw ::itk::ExceptionObject(__FILE__, __LINE__, message.str(), __PRETTY_FUNCTION__);          \
  }

// A list setter stores and marks the object modified on every call.
#define MERLOXFitSetVectorMacro(name, type)                                                        \
  virtual void Set##name(const type _arg)                                                          \
  {                                                                                                \
    MERLOXFitDebugTextMacro(":", "setting " #name " to " << ::itk::MERLOXFitListText(_arg));       \
    this->m_##name = _arg;                                                                         \
    this->Modified();                                                                              \
  }

// An object getter whose debug text shows the object's printout.
#define MERLOXFitGetConstObjectMacro(name, type)                                                   \
  virtual const type* Get##name() const                                                            \
  {                                                                                                \
    MERLOXFitDebugTextMacro(": ", "returning " #name " address "                                   \
                                      << ::itk::MERLOXFitPrintout(this->m_##name.GetPointer()));   \
    return this->m_##name.GetPointer();                                                            \
  }
