#pragma once

#include "SharedData.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <zlib.h>

// The real DICOM series of the shared data folder, decompressed for a converter.
namespace zentrel::guitest
{
inline QString dicomSeriesFolder()
{
  return QStringLiteral(ZENTREL_SHARED_DATA_DIR "/real/philips_dicom");
}

// Writes every NAME.gz of the series as NAME into folder; false on any error.
inline bool decompressDicomSeries(const QString& folder)
{
  const QDir series(dicomSeriesFolder());
  const QStringList files = series.entryList({QStringLiteral("*.gz")}, QDir::Files);
  if (files.isEmpty() || !QDir().mkpath(folder))
    return false;
  for (const QString& name : files)
  {
    gzFile in = gzopen(QFile::encodeName(series.filePath(name)).constData(), "rb");
    if (!in)
      return false;
    QFile out(QDir(folder).filePath(name.chopped(3)));
    bool good = out.open(QIODevice::WriteOnly);
    char buffer[65536];
    int n = 0;
    while (good && (n = gzread(in, buffer, sizeof buffer)) > 0)
      good = out.write(buffer, n) == n;
    gzclose(in);
    if (!good || n < 0)
      return false;
  }
  return true;
}
} // namespace zentrel::guitest
