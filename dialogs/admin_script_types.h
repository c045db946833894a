#pragma once
// The toolkit types a server's administration script sees: their base
// relations (registered first, so every type name finds its bases) and their
// names. One list for the dialog and for the script tests' stand-in controls,
// so the tests exercise the relations the dialog really registers. The names
// are left unqualified: they resolve where the list is expanded.
//
// BASE(e, B, D): D derives from B. TYPE(e, T): T is known to scripts as "T".
#define TW_ADMIN_SCRIPT_TYPES(BASE, TYPE, e)    \
  BASE(e, wxWindowBase, wxWindow)               \
  BASE(e, wxWindow, wxBookCtrlBase)             \
  BASE(e, wxBookCtrlBase, wxSimplebook)         \
  BASE(e, wxWindow, wxControl)                  \
  BASE(e, wxWindow, wxChoice)                   \
  BASE(e, wxControl, wxTextCtrl)                \
  BASE(e, wxTextEntry, wxComboBox)              \
  BASE(e, wxControl, wxComboBox)                \
  BASE(e, wxWindow, wxComboBox)                 \
  BASE(e, wxItemContainer, wxComboBox)          \
  BASE(e, wxItemContainerImmutable, wxComboBox) \
  BASE(e, wxItemContainer, wxChoice)            \
  BASE(e, wxItemContainerImmutable, wxChoice)   \
  BASE(e, wxWindow, wxCheckBoxBase)             \
  BASE(e, wxCheckBoxBase, wxCheckBox)           \
  BASE(e, wxTextCtrlBase, wxTextCtrl)           \
  TYPE(e, wxWindow)                             \
  TYPE(e, wxChoice)                             \
  TYPE(e, wxString)                             \
  TYPE(e, wxBookCtrlBase)                       \
  TYPE(e, wxSimplebook)                         \
  TYPE(e, wxTextEntry)                          \
  TYPE(e, wxTextCtrlBase)                       \
  TYPE(e, wxTextCtrl)                           \
  TYPE(e, wxStaticText)                         \
  TYPE(e, wxComboBox)                           \
  TYPE(e, wxButton)                             \
  TYPE(e, wxControl)                            \
  TYPE(e, wxCheckBoxBase)                       \
  TYPE(e, wxCheckBox)                           \
  TYPE(e, wxItemContainer)                      \
  TYPE(e, wxItemContainerImmutable)             \
  TYPE(e, wxStringTokenizer)                    \
  TYPE(e, wxRadioButton)

// Registers the list on the script engine e.
#define TW_ADMIN_SCRIPT_ADD_BASE(e, B, D) (e).addBase<B, D>();
#define TW_ADMIN_SCRIPT_ADD_TYPE(e, T) (e).addType<T>(#T);
#define TW_REGISTER_ADMIN_SCRIPT_TYPES(e) \
  TW_ADMIN_SCRIPT_TYPES(TW_ADMIN_SCRIPT_ADD_BASE, TW_ADMIN_SCRIPT_ADD_TYPE, e)
