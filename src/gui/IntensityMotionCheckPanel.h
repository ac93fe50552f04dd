#pragma once

#include "CFurtherQCThread.h"
#include "CIntensityMotionCheck.h"
#include "CThreadIntensityMotionCheck.h"
#include "Protocol.h"
#include "QCResult.h"
#include "ui_IntensityMotionCheckPanel.h"

#include <QDockWidget>
#include <QString>
#include <QTreeWidget>

#include <itkImageFileReader.h>

#include <string>
#include <utility>
#include <vector>

class QMainWindow;
class QTreeWidgetItem;

// The QC panel: a dock of the main window that shows the open DWI's header
// and gradients, holds and edits the protocol, runs the QC pipeline in its
// worker thread and shows, checks and saves the results. It owns the
// desktop's Protocol and QCResult and its two worker threads.
class IntensityMotionCheckPanel : public QDockWidget, public Ui_IntensityMotionCheckPanel
{
  Q_OBJECT

public:
  using DwiImageType = CIntensityMotionCheck::DwiImageType;
  using DwiImagePointer = CIntensityMotionCheck::DwiImagePointer;
  using GradientDirectionContainerType = CIntensityMotionCheck::GradientDirectionContainerType;
  using DwiReaderType = itk::ImageFileReader<DwiImageType>;

  // The visual-checking status of one gradient of the QC'ed DWI.
  struct VC_STATUS
  {
    int index = 0;
    int VC_status = VC_NO_CHANGE;
  };

  // One gradient of the QC'ed DWI and the original gradients it stands for.
  struct m_Original_ForcedConformance_Mapping
  {
    std::vector<int> index_original;
    int index_ForcedConformance = -1;
  };

  explicit IntensityMotionCheckPanel(QMainWindow* parentNew);
  // Waits for the worker threads: a run borrows the panel's records.
  ~IntensityMotionCheckPanel() override;

  // The DWI path in the 8-bit form the toolkit opens.
  void SetFileName(QString nrrd);
  void SetName(QString nrrd_path);
  void SetDWIImage(DwiImagePointer image)
  {
    m_DwiOriginalImage = image;
    bDwiLoaded = true;
  }
  void SetDwiOutputImage(DwiImagePointer image) { m_DwiOutputImage = image; }
  void SetProtocolTreeEditable(bool editable) { bProtocolTreeEditable = editable; }
  QCResult& GetQCResult() { return qcResult; }
  Protocol& GetProtocol() { return protocol; }

  const std::string& GetDwiFileName() const { return DwiFileName; }
  const QString& GetDwiName() const { return DwiName; }
  const QString& GetDwiFilePath() const { return DwiFilePath; }
  bool IsProtocolTreeEditable() const { return bProtocolTreeEditable; }

  // True while a worker thread uses the panel's records.
  bool IsRunning() const;

  // The result tree's operations.
  void DefaultProcess();
  void Match_DwiQC();
  void Match_NameDwiQC();
  bool Search_index(int index, std::vector<int> list);
  // The QC-result file of the panel's DWI: its path without the file name's
  // extension and without "_QCed" in the file name, then "_XMLQCResult.xml".
  QString QCResultFileName() const;

  // Menu entries of the main window.
  void OpenXML();
  void OpenXML_ResultFile();

  // Rebuilds the protocol tree from the panel's Protocol.
  void UpdateProtocolToTreeWidget();
  // Fills the panel's Protocol with a default protocol for its DWI, the
  // interlace thresholds estimated from the DWI itself.
  void DefaultProtocol();
  // The smallest odd/even-slice correlations of the baselines and of the
  // gradients, and how many deviations below the mean each lies; false when
  // no DWI can be loaded.
  bool GetInterlaceProtocolParameters(double& correlationThresholdBaseline,
                                      double& correlationThresholdGradient,
                                      double& correlationBaselineDevTimes,
                                      double& correlationGradientDevTimes);
  // The smallest neighbouring-slice correlations of the baselines and of the
  // gradients over the slices left after skipping the two fractions, and the
  // largest ratios (mean - minimum) / deviation; false when no DWI can be
  // loaded.
  bool GetSliceProtocolParameters(double beginSkip, double endSkip,
                                  double& baselineCorrelationThreshold,
                                  double& gradientCorrelationThreshold,
                                  double& baselineCorrelationDeviationThreshold,
                                  double& gradientCorrelationDeviationThreshold);

  // The DWI tab, filled from m_DwiOriginalImage; clears the QC result.
  void UpdatePanelDWI();
  // The header's b-value and gradient directions into b0 and
  // GradientDirectionContainer; true with a b-value and 7 directions or more.
  bool GetGradientDirections(bool bDisplay);
  bool GetGradientDirections();
  // Reads DwiFileName into m_DwiOriginalImage; the tab is not refreshed.
  bool LoadDwiImage();
  void Clear_VC_Status();

  DwiImagePointer GetDwiOriginalImage() const { return m_DwiOriginalImage; }
  DwiImagePointer GetDwiOutputImage() const { return m_DwiOutputImage; }
  bool IsDwiLoaded() const { return bDwiLoaded; }
  double GetB0() const { return b0; }
  const GradientDirectionContainerType* GetGradientDirectionContainer() const
  {
    return GradientDirectionContainer.GetPointer();
  }
  const std::vector<m_Original_ForcedConformance_Mapping>&
  GetOriginal_ForcedConformance_Mapping() const
  {
    return t_Original_ForcedConformance_Mapping;
  }

  const std::vector<VC_STATUS>& GetVC_Status() const { return VC_Status; }
  const GradientDirectionContainerType* GetGradientDirectionContainer_ConformanceImg() const
  {
    return GradientDirectionContainer_ConformanceImg.GetPointer();
  }
  bool IsVisualCheckingDwiSaved() const { return bDwi_VisualCheckLoad; }
  // The rows of the QC-result file as last written or loaded (empty: none).
  const QTreeWidget& GetResultFileRows() const { return resultFileRows; }
  // The outcome of the last QC run, row by row: name and value.
  std::vector<std::pair<QString, QString>> RunOutcomeRows();
  // The same in one line, as the status bar shows it.
  QString RunOutcomeLine();

  // Asks for a name, then rewrites the QC-result file and writes the QC'ed
  // DWI without the volumes excluded by eye: both files or neither (a
  // refusal, a cancel or a failed write leaves both as they were). A result
  // loaded from a file is written as loaded, with the decisions. True when
  // both were written.
  bool SaveVisualCheckingResult();
  // The QC'ed DWI without the volumes whose status is not "no change" or
  // include; false when nothing was written (refused, declined or failed).
  bool GenerateOutput_VisualCheckingResult2(std::string filename);
  // Decisions made by eye since the last run, load or save.
  bool HasUnsavedVisualChecking() const;
  // The loaded DWI (or dwi) with the gradients that the pipeline kept and
  // the user did not exclude, and those a check excluded and the user
  // included; becomes the QC'ed DWI and is written.
  bool GenerateCheckOutputImage(DwiImagePointer dwi, const std::string& filename);
  bool GenerateCheckOutputImage(const std::string& filename);
  // The loaded DWI reduced by the lists of original gradients excluded and
  // included by eye; becomes the QC'ed DWI, unwritten.
  bool GenerateOutput_VisualCheckingResult();
  // The worker's QC'ed DWI without the volumes of gradients excluded by eye,
  // written to filename.
  bool GenerateOutput_VisualCheckingResult(std::string filename);
  void SetVisualCheckingLists(std::vector<int> excluded, std::vector<int> included)
  {
    index_listVCExcluded = std::move(excluded);
    index_listVCIncluded = std::move(included);
  }

  CThreadIntensityMotionCheck myIntensityThread;
  CFurtherQCThread myFurtherQCThread;

signals:
  void status(const QString& text);
  void ProtocolChanged();
  void currentGradient(int winID, int gradient);
  void currentGradientChanged_VC(int gradient);
  void UpdateOutputDWIDiffusionVectorActors();
  void LoadQCResult(bool loaded);
  void SignalLoadDwiFile();
  void SignalActivateSphere();
  void SignalLoadQCedDWI(QString qcdwiname);

private slots:
  void on_treeWidget_itemDoubleClicked(QTreeWidgetItem* item, int column);
  void on_treeWidget_itemChanged(QTreeWidgetItem* item, int column);
  void on_treeWidget_currentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
  void on_treeWidget_DiffusionInformation_itemClicked(QTreeWidgetItem* item, int column);
  void on_treeWidget_DiffusionInformation_currentItemChanged(QTreeWidgetItem* current,
                                                             QTreeWidgetItem* previous);
  void on_treeWidget_Results_itemDoubleClicked(QTreeWidgetItem* item, int column);
  void on_treeWidget_Results_currentItemChanged(QTreeWidgetItem* current,
                                                QTreeWidgetItem* previous);
  void on_treeWidget_Results_itemChanged(QTreeWidgetItem* item, int column);
  void on_pushButton_Save_clicked();
  void on_pushButton_DefaultProtocol_clicked();
  void on_pushButton_SaveProtocolAs_clicked();
  void on_toolButton_ProtocolFileOpen_clicked();
  void on_toolButton_ResultFileOpen_clicked();
  void on_pushButton_RunPipeline_clicked();
  void on_pushButton_DefaultQCResult_clicked();
  // True when the QC-result file was written.
  bool ResultUpdate();
  void QCedResultUpdate();
  void SavingTreeWidgetResult_XmlFile();
  void SavingTreeWidgetResult_XmlFile_Default();
  void on_pushButton_SaveVisualChecking_clicked();

public slots:
  void StartProgressSlot();
  void StopProgressSlot();
  void f_StartProgressSlot();
  void f_StopProgressSlot();
  void SetVisualCheckingStatus(int index, int status);
  bool OpenMappingXML();
  void Building_Mapping_XML();
  void LoadQCedDWI(QString qcdwiname);
  void Set_VCStatus();
  void Set_Original_ForcedConformance_Mapping();
  void Set_QCedDWI();

private:
  void ClearDwiFields();
  void FillDwiGeometry();
  void FillDiffusionTree();
  void FillMeasurementFrame();
  void SelectSpace();
  // Sends the gradient of a diffusion-tree row to the three views.
  void EmitGradientOfRow(const QTreeWidgetItem* item);

  // Writes the protocol tree to the file, names the file in the protocol
  // field and reads it back into the Protocol. A failed write changes
  // nothing, a failed read not the Protocol; both are reported, false then.
  bool SaveProtocolTreeAndReread(const QString& fileName);
  // Why the tree's values cannot be saved to the file (empty: they can): the
  // row and text of a value the protocol reader refuses.
  QString RefusedProtocolTreeValue(const QString& fileName);
  // True, with a message, while a QC run borrows the Protocol.
  bool RefuseProtocolChangeDuringRun();
  // The panel's DWI, read through LoadDwiImage when none is loaded yet.
  bool DwiLoadedOrLoad();

  // The QC run's hand-off: from the click until the worker has finished,
  // the controls that touch the protocol, the QC result or the DWI are off.
  void ConnectRunHandOff();
  void BeginRunHandOff();
  void EndRunHandOff();
  void RunRefused(const QString& text);
  void OutputsNotWritten(const QString& text);
  // True, with a message, while a QC run borrows the QC result.
  bool RefuseResultChangeDuringRun();
  void f_overallSliceWiseCheck();
  void f_overallInterlaceWiseCheck();
  void f_overallGradientWiseCheck();
  void AddInformationRows(QTreeWidgetItem* parent, const QStringList& names,
                          const std::vector<bool>& passed);
  void AddGradientRows(QTreeWidgetItem* dwiCheck, int index);
  void AddCheckRows(QTreeWidgetItem* gradientRow, int index);
  // False, with the reason in the status bar, when the user keeps an
  // existing default result file.
  bool MayWriteResultFile(const QString& fileName);
  // A copy of the result tree's rows as the QC-result file holds them.
  void KeepResultFileRows();
  // The loaded result with every gradient's visual-checking status taken
  // from the records; false, with the reason, when a row for one is missing.
  bool FoldDecisionsIntoResultFileRows(QString& why);
  // Writes those rows as the QC-result file of the panel's DWI; false, with
  // the reason, when the file was not written.
  bool WriteResultFileRows(QString& why);
  // The QC Result rows under the visual-checking tree: the outcome and the
  // result file's rows, for the eye only.
  void AddResultSummary();
  // The check that stopped the last run (empty: none stopped it).
  QString StoppedAtCheck();
  // Every column as wide as its widest text, collapsed rows included.
  static void SizeColumnsToContents(QTreeWidget* tree);
  void PassQCResultToVisualChecking();
  // Original gradients of a mapping entry that name a record of qcResult.
  std::vector<int> RecordsOfEntry(std::size_t entry) const;
  // The DWI that the visual check keeps, after the refusals and the
  // tolerance question; null, with the reason told, when nothing is to be
  // written.
  DwiImagePointer VisualCheckingDwi();
  // The QC-result file, then the DWI; the result file goes back to what it
  // was when the DWI cannot be written.
  bool WriteResultFileAndDwi(DwiImagePointer checked, const std::string& fileName);
  // The decisions as they stand are the saved ones.
  void MarkVisualCheckingSaved();
  // Writes the result tree as the QC-result file; false when it was not
  // written (kept on request, or failed).
  bool WriteResultTreeFile();
  // Writes a DWI through the pipeline's writer, never onto the DWI or the
  // QC'ed DWI it came from; a failure is told in a message box.
  bool WriteVisualCheckingDwi(DwiImagePointer image, const std::string& fileName);
  // A refusal of a visual-checking write, on standard error and in a box.
  void RefuseVisualCheckingWrite(const QString& why);

  std::vector<VC_STATUS> VC_Status;
  // The statuses as the last run, load or save left them.
  std::vector<VC_STATUS> savedVC_Status;
  std::vector<m_Original_ForcedConformance_Mapping> t_Original_ForcedConformance_Mapping;
  bool bProtocol = false;
  Protocol protocol;
  QCResult qcResult;
  std::string DwiFileName;
  QString DwiName;
  QString DwiFilePath;
  DwiImagePointer m_DwiOriginalImage;
  DwiImagePointer m_DwiOutputImage;
  std::string QCedDwiFileName;
  bool bDwiLoaded = false;
  bool bDwi_VisualCheckLoad = false;
  bool bGetGradientDirections = false;
  bool readb0 = false;
  double b0 = 0.0;
  GradientDirectionContainerType::Pointer GradientDirectionContainer;
  GradientDirectionContainerType::Pointer GradientDirectionContainer_ConformanceImg;
  bool bResultTreeEditable = false;
  bool bProtocolTreeEditable = false;
  bool bMatchNameQCResult_DwiFile = false;
  bool bLoadDefaultQC = false;
  bool bCancel_QC = false;
  bool bMatch_DwiQC = false;
  int r_SliceWiseCkeck = 0;
  int r_InterlaceWiseCheck = 0;
  int r_GradWiseCheck = 0;
  unsigned char result = 0;
  std::vector<int> index_listVCExcluded;
  std::vector<int> index_listVCIncluded;
  DwiReaderType::Pointer QCedDwiReader;
  // From the run click until the worker's Set_QCedDWI: the worker owns the
  // protocol, the QC result and the driver's images.
  bool bRecordsBorrowed = false;
  // From the run click until the worker has finished.
  bool bRunInProgress = false;
  // The visual-checking save is offered once the run has handed over.
  bool bSaveVisualCheckingAfterRun = false;
  std::vector<QWidget*> controlsOffDuringRun;
  // The protocol tree's sideways scroll when its editor opened.
  int protocolTreeScrollAtEdit = 0;

  // Where the records of qcResult come from: what a save may write.
  enum class ResultSource
  {
    None,
    Run,
    DefaultResult,
    File
  };
  ResultSource resultSource = ResultSource::None;
  // Never shown: the rows last written to or loaded from the QC-result file.
  QTreeWidget resultFileRows;
  // The file those rows were written to or loaded from (empty: none).
  QString resultFileName;
};
