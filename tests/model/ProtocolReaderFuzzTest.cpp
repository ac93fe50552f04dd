// Mutated protocol files, seeded so that every run reads the same cases: the
// reader either reads a file or refuses it, and never crashes. What it reads
// saves and reads back.

#include "ModelTestSupport.h"
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace
{
// Damages a text by a few random edits. Every choice is drawn from the one generator, so adding or
// removing a draw changes the cases that come after it.
class Mutator
{
public:
  explicit Mutator(unsigned seed) : random(seed) {}

  // Whether the last text mutated got a document type declaration.
  bool declared = false;

  std::string Mutate(std::string text)
  {
    declared = false;
    // One to four edits; the loop ends early once an edit, such as a truncation to length 0, has
    // emptied the text.
    const int mutations = 1 + Below(4);
    for (int m = 0; m < mutations && !text.empty(); ++m)
    {
      switch (Below(11))
      {
      case 9: // a document type declaration, its entities used or not
      {
        const auto root = text.find("<ProtocolSettings");
        if (root == std::string::npos)
          break;
        // Goes directly before the root element, where XML allows a declaration. Two of the
        // choices define the entity x that case 10 may refer to.
        text.insert(root, Pick({"<!DOCTYPE ProtocolSettings [<!ENTITY x SYSTEM "
                                "\"file:///etc/hostname\">]>\n",
                                "<!DOCTYPE ProtocolSettings [<!ENTITY x \"_x.nrrd\">]>\n",
                                "<!DOCTYPE ProtocolSettings>\n",
                                "<!DOCTYPE ProtocolSettings SYSTEM \"protocol.dtd\">\n"}));
        declared = true;
        break;
      }
      case 10: // an entity reference in a value
        ReplaceValue(text, Pick({"&x;", "&amp;", "&lt;&gt;", "&quot;&apos;", "&#65;", "&#x41;",
                                 "&#0;", "&#xFFFFFFFF;", "&;", "&x", "_&amp;QCed.nrrd"}));
        break;
      case 0: // a flipped byte
        // Flips exactly one of the byte's eight bits, so the byte always changes.
        text[Below(text.size())] ^= static_cast<char>(1 << Below(8));
        break;
      case 1: // a cut
      {
        const std::size_t at = Below(text.size());
        // erase and substr stop at the end of the text, so a length that reaches past it does no
        // harm.
        text.erase(at, Below(64));
        break;
      }
      case 2: // a repeated stretch
      {
        const std::size_t at = Below(text.size());
        text.insert(at, text.substr(at, Below(200)));
        break;
      }
      case 3: // a value replaced by a strange number
        ReplaceValue(text, Pick({"0,2", "3,5", "abc", "", "1e400", "-1", "nan", "inf", "0x10",
                                 "99999999999999999999", " 7 ", "1 2 3 4", "-0"}));
        break;
      case 4: // elements nested deeply
      {
        const std::size_t at = Below(text.size());
        const int depth = 1 + Below(40);
        std::string nested;
        // The tags are never closed, so the nesting also leaves the document unbalanced.
        for (int d = 0; d < depth; ++d)
          nested += Below(2) ? "<entry parameter=\"x\">" : "<n>";
        text.insert(at, nested);
        break;
      }
      case 5: // truncated
        text.resize(Below(text.size()));
        break;
      case 6: // a long name
        ReplaceValue(text, std::string(1 + Below(5000), 'n'));
        break;
      case 7: // a key changed
      {
        // The search starts at a random place; if no key follows it, the edit does nothing. The 11
        // skips parameter=" so that the new text becomes a prefix of the key.
        const auto at = text.find("parameter=\"", Below(text.size()));
        if (at != std::string::npos)
          text.insert(at + 11, Pick({"DIFFUSION_DWMRI_gradient_", "X", "IMAGE_", "DTI_"}));
        break;
      }
      default: // stray markup
        text.insert(Below(text.size()), Pick({"<", ">", "&", "</entry>", "<value>", "]]>", "\0"}));
      }
    }
    return text;
  }

private:
  // Returns 0 for an empty range, which would otherwise divide by zero. Results lie in 0 to n - 1.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : random() % n; }
  int Below(int n) { return static_cast<int>(Below(static_cast<std::size_t>(n))); }
  std::string Pick(const std::vector<std::string>& choices)
  {
    return choices[Below(choices.size())];
  }
  void ReplaceValue(std::string& text, const std::string& value)
  {
    // Replaces the text of the first value element behind a random place, or nothing if none is
    // complete. The 7 is the length of the opening tag.
    const auto open = text.find("<value>", Below(text.size()));
    if (open == std::string::npos)
      return;
    const auto close = text.find("</value>", open);
    if (close != std::string::npos)
      text.replace(open + 7, close - open - 7, value);
  }

  std::mt19937 random;
};

// Reads in mode 1 and drops the console output, which thousands of damaged files would otherwise
// fill.
bool readProtocol(const std::string& file, Protocol& protocol)
{
  XmlStreamReader reader;
  reader.setProtocol(&protocol);
  bool read = false;
  capturedStderr(
      [&] { capturedStdout([&] { read = reader.readFile(QString::fromStdString(file), 1); }); });
  return read;
}

TEST(ProtocolReaderFuzz, MutatedFilesAreReadOrRefusedNeverCrash)
{
  ScratchDir dir;
  Protocol withGradients;
  withGradients.GetDiffusionProtocol().gradients = {Vector3d(0, 0, 0), Vector3d(1, 0, 0),
                                                    Vector3d(0, 0.6, 0.8)};
  std::vector<std::string> seeds;
  for (const Protocol* protocol : {&withGradients})
  {
    Protocol copy = *protocol;
    ASSERT_TRUE(copy.Save(dir.path("seed.xml")));
    seeds.push_back(readTextFile(dir.path("seed.xml")));
  }
  seeds.push_back(readTextFile(ZENTREL_MODEL_TEST_DATA "/saved_protocol.xml"));

#ifdef ZENTREL_SANITIZED
  const int cases = 800;
#else
  const int cases = 3000;
#endif
  Mutator mutator(20261226);
  int read = 0;
  int declarations = 0;
  for (int n = 0; n < cases; ++n)
  {
    const std::string file = dir.path("case.xml");
    // The seeds take turns: the saved protocol with three gradients for even n, the stored file
    // for odd n.
    const std::string text = mutator.Mutate(seeds[n % seeds.size()]);
    writeTextFile(file, text);
    Protocol protocol;
    const bool wasRead = readProtocol(file, protocol);
    // A declaration before the root is never read past, whatever else changed.
    const auto declaration = text.find("<!DOCTYPE");
    // The flag alone is not enough, since a later edit may have damaged the declaration or moved
    // it behind the root's tag. The text is therefore searched again before a refusal is demanded.
    if (mutator.declared && declaration != std::string::npos &&
        declaration < text.find("<ProtocolSettings"))
    {
      EXPECT_FALSE(wasRead) << "case " << n;
      ++declarations;
    }
    if (!wasRead)
      continue;
    ++read;
    // Whatever the reader accepted must save without a message and read back; the values
    // themselves are not compared.
    ASSERT_TRUE(capturedStderr([&] { protocol.Save(dir.path("saved.xml")); }).empty())
        << "case " << n;
    Protocol again;
    EXPECT_TRUE(readProtocol(dir.path("saved.xml"), again)) << "case " << n;
  }
  std::cout << cases << " mutated protocol files: " << read << " read, " << cases - read
            << " refused (" << declarations << " with a document type declaration), no crash"
            << std::endl;
}
} // namespace
