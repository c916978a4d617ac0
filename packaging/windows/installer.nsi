; The Windows installer: per machine, with administrator rights, into Program Files.
; makensis is given the files it packs, so the release build and the tests' builds make their
; installers from one script (cmake/installer.cmake):
;   VERSION  the project's version, e.g. 0.1.0
;   PROGRAM  tarnwickel-vpn.exe
;   LOADER   the WebView2Loader.dll that goes beside it
;   CORE     optional: a sing-box.exe that goes into the core folder
;   ICON     the program's icon.ico
;   OUTFILE  the installer to write
; Exit codes: 0 installed or removed, 1 cancelled by the user, 2 stopped because a running
; copy of the program did not end (in silent mode the installer never waits on a person).

Unicode true
; The installer is named ...-setup.exe, the name users look for; makensis warns that Windows
; treats such names as installers, which this one is (it asks for administrator rights in its
; manifest in any case).
!pragma warning disable 9000
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "TARNWICKEL VPN"
!define PUBLISHER "TARNWICKEL"
!define EXE "tarnwickel-vpn.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The program's main window: closing it ends the program as the system closing it does, so
; the program's own stop runs (the core ends and a proxy of ours is put back).
!define WINDOW_CLASS "TarnwickelVpnWindow"
; How long a closed program may take to stop before the user is asked (milliseconds).
!define STOP_WAIT 30000
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; Fixed: a folder that only administrators may change, since the program runs elevated and
; starts the core from its own folder. Program Files' permissions are inherited as they are.
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) ${PUBLISHER}"

Var FinishText

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_LANGDLL_ALLLANGUAGES
!define MUI_LANGDLL_REGISTRY_ROOT HKLM
!define MUI_LANGDLL_REGISTRY_KEY "${UNINSTALL_KEY}"
!define MUI_LANGDLL_REGISTRY_VALUENAME "InstallerLanguage"
!define MUI_FINISHPAGE_TEXT "$FinishText"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; Mongolian first: the program's own default, and the installer's when Windows speaks
; neither language.
!insertmacro MUI_LANGUAGE "Mongolian"
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_RESERVEFILE_LANGDLL

LangString StillRunning ${LANG_MONGOLIAN} "${PRODUCT} ажиллаж байгаа бөгөөд хаагдсангүй. Түүнийг tray цэснээс гаргаад дахин оролдоно уу."
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} is still running and did not close. Quit it from its tray menu, then try again."
LangString Closing ${LANG_MONGOLIAN} "Ажиллаж байгаа ${PRODUCT}-г хааж байна..."
LangString Closing ${LANG_ENGLISH} "Closing the running ${PRODUCT}..."
LangString Installed ${LANG_MONGOLIAN} "${PRODUCT} суулгагдлаа."
LangString Installed ${LANG_ENGLISH} "${PRODUCT} is installed."
LangString CoreMissing ${LANG_MONGOLIAN} "VPN цөм энэ суулгагчид ороогүй. sing-box.exe (1.12 буюу түүнээс шинэ хувилбар) файлыг энд байршуулна уу:$\r$\n$INSTDIR\core\sing-box.exe"
LangString CoreMissing ${LANG_ENGLISH} "The VPN core is not part of this installer. Put sing-box.exe (1.12 or later) here:$\r$\n$INSTDIR\core\sing-box.exe"
LangString WebView2Missing ${LANG_MONGOLIAN} "${PRODUCT}-д Microsoft Edge WebView2 Runtime хэрэгтэй бөгөөд энэ компьютерт суугаагүй байна. Үүнийг эндээс татаж суулгана уу:$\r$\n${WEBVIEW2_PAGE}"
LangString WebView2Missing ${LANG_ENGLISH} "${PRODUCT} needs the Microsoft Edge WebView2 Runtime, which this computer does not have. Download it from:$\r$\n${WEBVIEW2_PAGE}"

; Ends every running copy of the program through its own exit and waits for it; a copy that
; does not end is never killed: the user is asked to quit it, and in silent mode (or when the
; user cancels) the run stops with exit code 2 before anything is changed.
!macro CLOSE_RUNNING_PROGRAM prefix
Function ${prefix}CloseRunningProgram
  retry:
  FindWindow $0 "${WINDOW_CLASS}"
  ${DoWhile} $0 <> 0
    DetailPrint "$(Closing)"
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; SYNCHRONIZE, to wait for the process itself rather than for its window.
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=10000
    StrCpy $3 -1
    ${If} $2 != 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${STOP_WAIT}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    ${If} $3 <> 0
      IsWindow $0 0 closed
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
    ${EndIf}
    closed:
    FindWindow $0 "${WINDOW_CLASS}"
  ${Loop}
  ; A copy without its window (still starting, or still stopping) holds its executable:
  ; the file cannot be opened for writing while that process runs.
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $4 "$INSTDIR\${EXE}" a
    ${If} ${Errors}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
    ${EndIf}
    FileClose $4
  ${EndIf}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_PROGRAM ""
!insertmacro CLOSE_RUNNING_PROGRAM "un."

Function .onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro MUI_LANGDLL_DISPLAY
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro MUI_UNGETLANGUAGE
FunctionEnd

; The runtime's documented check: its version ("pv") in the per-machine key (32-bit view on
; 64-bit Windows) or the per-user key; an empty or 0.0.0.0 version means not installed.
Function WebView2Installed
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == "0.0.0.0"
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" ProgramSection
  SectionIn RO
  Call CloseRunningProgram

  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  ; The core folder is made even without a core, so the user sees where it goes; a core the
  ; user put there is kept over an upgrade that brings none.
  CreateDirectory "$INSTDIR\core"
!ifdef CORE
  SetOutPath "$INSTDIR\core"
  File "/oname=sing-box.exe" "${CORE}"
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  StrCpy $FinishText "$(Installed)"
  ${IfNot} ${FileExists} "$INSTDIR\core\sing-box.exe"
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(CoreMissing)"
    DetailPrint "$(CoreMissing)"
  ${EndIf}
  Call WebView2Installed
  ${If} $0 == ""
    StrCpy $FinishText "$FinishText$\r$\n$\r$\n$(WebView2Missing)"
    DetailPrint "$(WebView2Missing)"
  ${EndIf}
SectionEnd

; The program's files, its core folder, the shortcut and the uninstall entry; the user's
; settings and data (in each account's application-data folders) are left as they are.
Section "Uninstall"
  Call un.CloseRunningProgram
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  RMDir /r "$INSTDIR\core"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
SectionEnd
