// The "Advanced" section of the S3 keys window: restricted keys, their
// access form and its dialogs.
#include "internal/gui/s3keys.h"

namespace davevizida::gui {

std::shared_ptr<toolkit::Accordion> s3Page::advanced() {
  restrictedKeys = toolkit::NewVBox({});
  restrictedStatus = toolkit::NewLabel("");
  restrictedStatus->Hide();
  newRestricted = toolkit::NewButton("New restricted key…", nullptr);
  adv = toolkit::NewAccordion();
  adv->Append("Advanced", toolkit::NewVBox({restrictedStatus, restrictedKeys, newRestricted}));
  adv->Hide();
  return adv;
}

void s3Page::fillAdvanced() {
  restrictedKeys->SetObjects({});
  adv->Hide();
}

}  // namespace davevizida::gui
