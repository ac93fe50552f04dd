#pragma once

#include "CThreadDicomToNrrd.h"
#include "ui_Dicom2NrrdPanel.h"

#include <QDockWidget>

class QMainWindow;

// The DICOM-to-NRRD dock: converts a directory of DICOM files into an NRRD
// DWI by running the converter program in a low-priority thread.
class Dicom2NrrdPanel : public QDockWidget, public Ui_Dicom2NrrdPanel
{
  Q_OBJECT

public:
  explicit Dicom2NrrdPanel(QMainWindow* parent);
  ~Dicom2NrrdPanel() override;

  CThreadDicomToNrrd ThreadDicomToNrrd;

private slots:
  void on_dicomDirectoryBrowseButton_clicked();
  void on_nrrdFileBrowseButton_clicked();
  void on_toolButton_DicomToNrrdConverterCommand_clicked();
  void on_pushButton_Convert_clicked();

public slots:
  void StartProgressSlot_D2N();
  void StopProgressSlot_D2N();
};
