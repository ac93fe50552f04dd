#pragma once

// The motion that a rigid registration measured between two volumes, as the
// checkers record it and the QC result stores it. The angles are the final
// versor components scaled by 45 / (pi/4), not rotation angles; the
// translations are in physical units.
struct RigidMotion
{
  double AngleX = 0.0;
  double AngleY = 0.0;
  double AngleZ = 0.0;
  double TranslationX = 0.0;
  double TranslationY = 0.0;
  double TranslationZ = 0.0;
};

// Copies the six motion values between two records that carry them.
template <typename From, typename To> void CopyMotion(const From& from, To& to)
{
  to.AngleX = from.AngleX;
  to.AngleY = from.AngleY;
  to.AngleZ = from.AngleZ;
  to.TranslationX = from.TranslationX;
  to.TranslationY = from.TranslationY;
  to.TranslationZ = from.TranslationZ;
}
