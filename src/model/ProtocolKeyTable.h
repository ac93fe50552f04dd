#pragma once

#include <QString>
#include <QStringList>

#include <vnl/vnl_vector_fixed.h>

#include <functional>
#include <stdexcept>
#include <vector>

class Protocol;

// The keys of the protocol XML file, each with its code and the conversion
// that stores its joined value text into the Protocol.
struct ProtocolKeyRule
{
  const char* key;
  int code;
  // Empty for the keys the reader handles by prefix (gradients, radii).
  std::function<void(Protocol&, const QString&)> apply;
};

// All 110 keys, ordered by code (the rule of code c is element c - 1).
const std::vector<ProtocolKeyRule>& protocolKeyRules();

// Value forms shared by the table and the reader's prefix keys. Numbers are
// read in the C locale whatever the environment says.
namespace ProtocolValue
{
// A number text that is no number of its kind ("0,2", "abc", "", a real that
// is not finite): the protocol does not say what to check with.
class NotANumber : public std::runtime_error
{
public:
  // kind names what the text should have been.
  explicit NotANumber(const QString& text, const char* kind = "a number of its kind")
      : std::runtime_error("not a number"), text(text), kind(kind)
  {
  }
  QString text;
  const char* kind;
};

// Decimal numbers, blanks around them allowed; they throw NotANumber.
int integer(const QString& text);
unsigned int unsignedInteger(const QString& text);
double real(const QString& text);
float singleReal(const QString& text);

// True when the text, in lower case, is exactly "yes".
bool flag(const QString& text);
// Parts of a joined value text.
QStringList parts(const QString& text);
// A radius: the text split at ",", part i into component i (surplus ignored).
// Returns the integers that were stored; throws NotANumber as integer does.
std::vector<int> radius(const QString& text, vnl_vector_fixed<int, 3>& components);
} // namespace ProtocolValue
