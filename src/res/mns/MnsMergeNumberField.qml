// A whole-number field of a merge step's settings (up to 99999): a valid number is handed on when the
// editing finishes; anything else marks the field and shows the error text.
import QtQuick 2.15

UiTextField {
    id: iField

    property int pValue: 0
    property int pMinimum: 0
    property string pError: ""
    readonly property bool pValid: /^[0-9]+$/.test(text) && Number(text) >= pMinimum && Number(text) <= 99999
    signal valueEdited(int value)

    pSize: UiTheme.textFields.sizes.small
    text: String(pValue)
    validator: IntValidator { bottom: 0; top: 99999 }
    pInputValidationState: pValid ? UiTextField.InputValidation.Valid : UiTextField.InputValidation.Error
    pOpenErrorTemplate: !pValid && activeFocus
    pErrorTemplateContent: pError
    onEditingFinished: if (pValid) valueEdited(Number(text))
}
