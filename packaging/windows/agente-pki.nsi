; Agente PKI for Windows: a per-user installer that needs no administrator rights. The program goes to
; %LOCALAPPDATA%\Programs\Agente PKI, starts at logon from the user's Run key and right after the
; install. The uninstaller stops the agent and removes what the installer put in place; the user's
; settings (%APPDATA%\agente-pki) stay.
;
; makensis -DAGENTE_EXE=<agente-pki.exe> [-DOUTFILE=<setup.exe>] [-DVERSION=<x.y.z>] agente-pki.nsi

Unicode true
Target amd64-unicode

!ifndef AGENTE_EXE
  !error "AGENTE_EXE must name the agente-pki.exe to install"
!endif
!ifndef OUTFILE
  !define OUTFILE "agente-pki-setup.exe"
!endif
!ifndef VERSION
  !define VERSION "0.1.0"
!endif

!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\AgentePKI"
!define WINDOW_CLASS "AgentePkiSessionEnd"
!define WM_ENDSESSION 0x0016

Name "Agente PKI"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Agente PKI"
SetCompressor /SOLID lzma

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Asks a running agent for its graceful stop through its session-end window, then waits (up to 35 s,
; its longest graceful stop) until that window is gone with the process.
!macro StopAgent un
Function ${un}StopAgent
  FindWindow $0 "${WINDOW_CLASS}"
  StrCmp $0 0 done
  SendMessage $0 ${WM_ENDSESSION} 1 0 /TIMEOUT=100
  StrCpy $1 0
  wait:
    Sleep 100
    FindWindow $0 "${WINDOW_CLASS}"
    StrCmp $0 0 done
    IntOp $1 $1 + 1
    IntCmp $1 350 done wait done
  done:
FunctionEnd
!macroend
!insertmacro StopAgent ""
!insertmacro StopAgent "un."

Section "Agente PKI"
  Call StopAgent  ; an update replaces the running program's file
  SetOutPath "$INSTDIR"
  File "/oname=agente-pki.exe" "${AGENTE_EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKCU "${RUN_KEY}" "AgentePKI" '"$INSTDIR\agente-pki.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Agente PKI"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Agente PKI"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\agente-pki.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  Exec '"$INSTDIR\agente-pki.exe"'
SectionEnd

Section "Uninstall"
  Call un.StopAgent
  DeleteRegValue HKCU "${RUN_KEY}" "AgentePKI"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\agente-pki.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
