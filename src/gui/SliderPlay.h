#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QAbstractButton;
class QSlider;

// A play button's run through a slider's range: one value per interval, set
// from the event loop, so that what follows the slider is drawn at every
// step and the window stays live; at the end the slider goes back to where
// it started. Toggling again stops the play where it is. The steps go the
// way the slider shows its range (from its left end to its right end).
class SliderPlay : public QObject
{
  Q_OBJECT

public:
  // The slider and the button are borrowed; the button shows a stop mark
  // while the play runs.
  SliderPlay(QSlider* slider, QAbstractButton* button, int intervalMilliseconds,
             QObject* parent = nullptr);

  // Starts a play, or stops the one running.
  void Toggle();
  // Stops a running play where it is.
  void Stop();
  bool IsPlaying() const { return m_Timer.isActive(); }

private:
  void Step();
  void Finish();

  QSlider* m_Slider;
  QAbstractButton* m_Button;
  QString m_ButtonText;
  QTimer m_Timer;
  int m_Remembered = 0;
  int m_Next = 0;
  int m_Last = 0;
  int m_Increment = 1;
};
