// Saves the default protocol, reads it back, prints it and checks that a
// second save gives the same file: the protocol file's round trip on its own.
#include "Protocol.h"
#include "XmlStreamReader.h"

#include <QFile>
#include <QString>

#include <iostream>

namespace
{
QByteArray contents(const std::string& name)
{
  QFile file(QFile::decodeName(name.c_str()));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

int main(int argc, char** argv)
{
  if (argc != 2)
  {
    std::cerr << "usage: " << argv[0] << " protocol.xml" << std::endl;
    return 1;
  }
  const std::string fileName = argv[1];
  const std::string copyName = fileName + ".again.xml";

  Protocol protocol;
  if (!protocol.Save(fileName))
    return 1;
  std::cout << "Saved the default protocol to " << fileName << std::endl;

  Protocol read;
  XmlStreamReader reader;
  reader.setProtocol(&read);
  if (!reader.readFile(QFile::decodeName(fileName.c_str()), 1))
    return 1;
  read.printProtocols();

  if (!read.Save(copyName))
    return 1;
  const bool same = contents(fileName) == contents(copyName);
  QFile::remove(QFile::decodeName(copyName.c_str()));
  std::cout << (same ? "Read back and saved again: identical file."
                     : "Read back and saved again: the files differ!")
            << std::endl;
  return same ? 0 : 1;
}
