// P/Invoke declarations of QX318_RS485 (include/QX318_RS485.h): every
// exported function, its records and its failure reasons.
//
// Drop this file into a .NET project and put QX318_RS485.dll of the
// process's architecture beside the program: the x86 DLL for a 32-bit (x86)
// process, the x64 DLL for a 64-bit one. An AnyCPU program runs as the
// machine's native architecture unless "Prefer 32-bit" is set: then it runs
// 32-bit and needs the x86 DLL, even on a 64-bit Windows. Ship the DLL that
// matches what it runs as (Environment.Is64BitProcess tells), or build for
// x86 or x64 explicitly.
//
// Mono on Linux reads "QX318_RS485.dll" as libQX318_RS485.so and looks for it
// beside the program and where the dynamic loader looks (LD_LIBRARY_PATH,
// the ldconfig folders).
using System;
using System.Runtime.InteropServices;

namespace Qx318Rs485
{
    // Explicit offsets and size: the same 16 bytes as the C record in every
    // process, whatever the runtime's packing.
    /// <summary>The device's hello answer; the library does not interpret the values.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 16)]
    public struct HelloAnswer
    {
        /// <summary>The first value (14 bits).</summary>
        [FieldOffset(0)] public ushort Value1;
        /// <summary>The second value (7 bits).</summary>
        [FieldOffset(2)] public byte Value2;
        /// <summary>Padding, never written by the library.</summary>
        [FieldOffset(3)] public byte Unused3;
        /// <summary>The third value (28 bits).</summary>
        [FieldOffset(4)] public uint Value3;
        /// <summary>The fourth value (14 bits).</summary>
        [FieldOffset(8)] public ushort Value4;
        /// <summary>The fifth value (14 bits).</summary>
        [FieldOffset(10)] public ushort Value5;
        /// <summary>The sixth value (14 bits).</summary>
        [FieldOffset(12)] public ushort Value6;
        /// <summary>The seventh value (14 bits).</summary>
        [FieldOffset(14)] public ushort Value7;
    }

    /// <summary>The head of a measurement: a 7-bit lead byte and the number of value
    /// pairs that follow in the value array.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 4)]
    public struct MeasureHeader
    {
        /// <summary>The measurement's lead byte (7 bits).</summary>
        [FieldOffset(0)] public byte LeadByte;
        /// <summary>Padding, never written by the library.</summary>
        [FieldOffset(1)] public byte Unused1;
        /// <summary>How many (x, z) value pairs the value array holds.</summary>
        [FieldOffset(2)] public ushort PairCount;
    }

    /// <summary>The head of an image: row r of the pixels starts at r * RowLength.</summary>
    [StructLayout(LayoutKind.Explicit, Size = 8)]
    public struct ImageHeader
    {
        /// <summary>The device's fourth header word.</summary>
        [FieldOffset(0)] public ushort Word4;
        /// <summary>The device's third header word.</summary>
        [FieldOffset(2)] public ushort Word3;
        /// <summary>Pixels (bytes) in one row.</summary>
        [FieldOffset(4)] public ushort RowLength;
        /// <summary>Rows in the image.</summary>
        [FieldOffset(6)] public ushort RowCount;
    }

    /// <summary>What QX318_OpenPortWithOptions may set: Size = 20, the rest cleared
    /// asks for nothing (see the C header for each flag).</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct PortOptions
    {
        /// <summary>The record's size in bytes: 20.</summary>
        public uint Size;
        /// <summary>1 echo, 2 RS-485 by the kernel, 4 RS-485 by software, 8 SettleMs set.</summary>
        public uint Flags;
        /// <summary>With RS-485 by the kernel: microseconds RTS is raised before the first
        /// bit.</summary>
        public uint RtsDelayBeforeUs;
        /// <summary>With RS-485 by the kernel: microseconds RTS is held after the last
        /// bit.</summary>
        public uint RtsDelayAfterUs;
        /// <summary>With flag 8: milliseconds of quiet line the request after an unfinished
        /// exchange waits for (0: none); without it the library's default, 300.</summary>
        public uint SettleMs;
    }

    /// <summary>Why the calling thread's most recent call returned 0 (QX318_FAIL_* in
    /// the C header). The values are stable; new ones may be added.</summary>
    public enum Qx318Failure
    {
        /// <summary>The last call succeeded.</summary>
        None = 0,
        /// <summary>A required pointer was null.</summary>
        NullArgument = 1,
        /// <summary>No converter or device by that description.</summary>
        NotFound = 2,
        /// <summary>The port is open elsewhere.</summary>
        PortBusy = 3,
        /// <summary>No permission to open the port.</summary>
        AccessDenied = 4,
        /// <summary>The line settings were refused or unreadable.</summary>
        LineSettings = 5,
        /// <summary>The baud rate was refused.</summary>
        BaudRate = 6,
        /// <summary>The time-outs were refused.</summary>
        Timeouts = 7,
        /// <summary>The queue sizes were refused.</summary>
        Queues = 8,
        /// <summary>The purge at open was refused.</summary>
        Purge = 9,
        /// <summary>The event mask was refused.</summary>
        EventMask = 10,
        /// <summary>The request was not written completely.</summary>
        WriteShort = 11,
        /// <summary>No byte arrived before the time-out.</summary>
        NoAnswer = 12,
        /// <summary>The answer stopped before its end.</summary>
        AnswerCutShort = 13,
        /// <summary>Only marker bytes within the hunt's bound.</summary>
        NoStartByte = 14,
        /// <summary>Declared length larger than the buffer.</summary>
        AnswerTooLong = 15,
        /// <summary>Length other than the command expects.</summary>
        WrongLength = 16,
        /// <summary>The answer's CRC did not match.</summary>
        CrcMismatch = 17,
        /// <summary>The flash answer did not echo the request.</summary>
        FlashNotConfirmed = 18,
        /// <summary>The answer is larger than the capacity given.</summary>
        Capacity = 19,
        /// <summary>A work buffer could not be allocated.</summary>
        NoMemory = 20,
        /// <summary>The port was hung up or unplugged.</summary>
        HungUp = 21,
        /// <summary>The handle is not an open port.</summary>
        InvalidHandle = 22,
        /// <summary>The converter reported another error.</summary>
        PortError = 23,
        /// <summary>No connection to a network port's server.</summary>
        Connection = 24,
        /// <summary>The server speaks another protocol than the scheme.</summary>
        WrongProtocol = 25,
        /// <summary>The path is a file, directory or other device.</summary>
        NotSerial = 26,
        /// <summary>Nobody listens at a network port's host:port.</summary>
        ConnectionRefused = 27,
        /// <summary>No route to a network port's host or network.</summary>
        HostUnreachable = 28,
        /// <summary>The echo differed from the request: a collision.</summary>
        EchoMismatch = 29,
        /// <summary>An echoing port gave the request not back.</summary>
        NoEcho = 30,
    }

    // The 32-bit DLL exports __stdcall functions; on x64 (and on Linux) the
    // calling convention is ignored.
    /// <summary>Every function of the library: each returns 1 on success and 0 on
    /// failure (LastFailure says why); the C header says what each one does.</summary>
    public static class Qx318
    {
        /// <summary>The library's file name; Mono on Linux reads it as libQX318_RS485.so.</summary>
        public const string Library = "QX318_RS485.dll";

        /// <summary>The handle a failed open yields; ClosePort refuses it and 0.</summary>
        public static readonly IntPtr InvalidPort = new IntPtr(-1);

        /// <summary>A parameter code: low byte the parameter number, high byte the
        /// number of 7-bit groups its value travels in (1 to 3 for 16 bits).
        /// ParameterCode(5, 2) is 0x0205.</summary>
        public static ushort ParameterCode(int number, int groups)
        {
            return (ushort)((groups << 8) | number);
        }

        /// <summary>Opens the converter named by description at baudRate (8N1); on Linux a device
        /// path or tcp:// or rfc2217:// address.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int QX318_OpenPort(string description, uint baudRate, out IntPtr port);

        /// <summary>As QX318_OpenPort, with direction control, echo and settle time set by
        /// options.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int QX318_OpenPortWithOptions(string description, uint baudRate,
                                                           ref PortOptions options, out IntPtr port);

        /// <summary>Closes a port opened by QX318_OpenPort or QX318_OpenPortWithOptions.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_ClosePort(IntPtr port);

        /// <summary>Asks the device at address (its low 5 bits, 0-31) for its hello
        /// answer.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_HelloCmd(IntPtr port, int address, out HelloAnswer answer);

        /// <summary>Reads the parameter that code names (see ParameterCode).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_ReadParameter(IntPtr port, int address, ushort code,
                                                     out ushort value);

        /// <summary>Writes value to the parameter that code names (see ParameterCode).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_WriteParameter(IntPtr port, int address, ushort code,
                                                      ushort value);

        /// <summary>Saves the device's parameters to its flash.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_FlushParamsToFlash(IntPtr port, int address);

        /// <summary>Reloads the device's parameters from its flash.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_RestoreParamsFromFlash(IntPtr port, int address);

        // values must hold every value the device may announce: 32766 unless
        // the device's pair count is known. Prefer QX318_GetMeasureEx.
        /// <summary>Reads a measurement: its header and PairCount (x, z) value pairs.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetMeasure(IntPtr port, int address, out MeasureHeader header,
                                                  [Out] ushort[] values);

        // Fails (Capacity) without writing when the device announces more
        // than valueCapacity values; pass values.Length.
        /// <summary>As QX318_GetMeasure, writing at most valueCapacity values.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetMeasureEx(IntPtr port, int address, out MeasureHeader header,
                                                    [Out] ushort[] values, uint valueCapacity);

        /// <summary>Sends the lock-result command; the device does not answer.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_LockResult(IntPtr port, int address);

        // pixels must hold the largest image the device may send (up to
        // 16383 x 16383 bytes). Prefer QX318_GetImageEx.
        /// <summary>Reads an image: the header and RowCount * RowLength pixels.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetImage(IntPtr port, int address, out ImageHeader header,
                                                [Out] byte[] pixels);

        // Fails (Capacity) before reading a row when the image is larger than
        // pixelCapacity bytes; pass pixels.Length.
        /// <summary>As QX318_GetImage, writing at most pixelCapacity bytes.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetImageEx(IntPtr port, int address, out ImageHeader header,
                                                  [Out] byte[] pixels, uint pixelCapacity);

        /// <summary>Triggers the XY axis rotation; value receives the angle the device
        /// answers.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_RotateAxisXY(IntPtr port, int address, out int value);

        /// <summary>Reads the device's rotation angle.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetRotateAngle(IntPtr port, int address, out int value);

        /// <summary>Saves the rotation angle to the device's flash.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_FlushAngleToFlash(IntPtr port, int address);

        /// <summary>Reloads the rotation angle from the device's flash.</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_RestoreAngleFromFlash(IntPtr port, int address);

        /// <summary>Why the calling thread's most recent call returned 0 (0 after a
        /// success).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern int QX318_GetLastFailure();

        // Both texts belong to the library: a static string, and a per-thread
        // buffer valid until the thread's next call. Returned as IntPtr, never
        // as string: the marshaller would free a returned string's memory.
        // Read them with FailureText and LastFailureDetail below.
        /// <summary>The static text naming reason (read it with FailureText).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr QX318_FailureText(int reason);

        /// <summary>The figures of the thread's last failure (read it with
        /// LastFailureDetail).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr QX318_GetLastFailureDetail();

        /// <summary>Why the calling thread's most recent call returned 0.</summary>
        public static Qx318Failure LastFailure()
        {
            return (Qx318Failure)QX318_GetLastFailure();
        }

        /// <summary>The library's text naming reason.</summary>
        public static string FailureText(Qx318Failure reason)
        {
            return Marshal.PtrToStringAnsi(QX318_FailureText((int)reason));
        }

        /// <summary>The figures of the thread's last failure. Call it right after the
        /// call that failed, before any other call into the library on this thread.</summary>
        public static string LastFailureDetail()
        {
            return Marshal.PtrToStringAnsi(QX318_GetLastFailureDetail());
        }

        // The release of the DLL that runs: a static text ("1.0.0.1"), and
        // through number the same as one byte per part, major highest
        // (0x01000001). Read it with LibraryVersion below.
        /// <summary>The release of the library that runs (read it with LibraryVersion).</summary>
        [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
        public static extern IntPtr QX318_GetLibraryVersion(out uint number);

        /// <summary>The release of the library that runs, as "1.0.0.1".</summary>
        public static string LibraryVersion()
        {
            uint number;
            return Marshal.PtrToStringAnsi(QX318_GetLibraryVersion(out number));
        }
    }
}
